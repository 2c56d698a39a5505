// The resources `torvex build` puts into a launcher: icon images and their group, the version
// resource, and the resource section (directory tree, data entries, data) that holds them.
#pragma once

#include <array>
#include <cstdint>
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
// A version resource: fixed file information and one US-English/Unicode string table. Throws
// failure(exit_usage) when the texts are too long for its 16-bit lengths.
std::vector<unsigned char> version_resource(const version_texts &texts);

// "1.3.0.0" gives {1, 3, 0, 0}; missing or non-numeric parts count as 0, values stop at 65535.
std::array<std::uint16_t, 4> version_numbers(const std::string &version);

// A resource section to be placed at the given RVA. Its size does not depend on the RVA.
std::vector<unsigned char> resource_section(std::vector<resource_entry> entries, std::uint32_t rva);

}  // namespace torvex
