// Finishing a launcher image without a linker: the kit's launcher executable gets two sections of its
// own — the resources (icon, version texts, manifest, optional splash) and the build block (settings
// and payload). Plain byte work, so torvex builds launchers the same way on Linux and on Windows.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace torvex {

inline constexpr std::uint16_t rt_icon = 3, rt_rcdata = 10, rt_group_icon = 14, rt_version = 16, rt_manifest = 24;

struct resource_entry {
    std::uint16_t type = 0;
    std::uint16_t id = 0;
    std::vector<unsigned char> data;
};

// The icons of an ICO file as icon resources 1..n and their group as group resource 1. Throws
// failure(exit_bad_input) naming `shown_name` when the file is not a usable ICO.
std::vector<resource_entry> icon_resources(std::span<const unsigned char> ico, const std::string &shown_name);

struct version_texts {
    std::array<std::uint16_t, 4> file_numbers{}, product_numbers{};
    // String-table entries in the order they are written: key, value.
    std::vector<std::pair<std::u16string, std::u16string>> strings;
};
// A version resource: fixed file information and one US-English/Unicode string table.
std::vector<unsigned char> version_resource(const version_texts &texts);

// "1.3.0.0" gives {1, 3, 0, 0}; missing or non-numeric parts count as 0, values stop at 65535.
std::array<std::uint16_t, 4> version_numbers(const std::string &version);

// A resource section (directory tree, data entries, data) to be placed at the given RVA.
std::vector<unsigned char> resource_section(std::vector<resource_entry> entries, std::uint32_t rva);

// The build block's header and texts; the payload block follows at the returned size.
std::vector<unsigned char> build_block_front(const std::array<std::u16string, 6> &texts, std::uint64_t payload_size);

// Writes `output` (named `shown_output` in messages): the kit image with the resource section and the build block (front + the
// payload file's bytes) added, headers and checksum updated. Throws failure on a kit image that
// cannot take them (exit_kit), an image that would be too large (exit_bad_input) or I/O.
void write_launcher_image(const std::filesystem::path &kit_image, const std::vector<resource_entry> &resources,
                          std::span<const unsigned char> block_front, const std::filesystem::path &payload,
                          const std::filesystem::path &output, const std::filesystem::path &shown_output);

// The payload block of a finished launcher, located through its build block; nothing when `image` is
// not a launcher with a sound build block.
std::optional<std::span<const unsigned char>> launcher_payload(std::span<const unsigned char> image);

}  // namespace torvex
