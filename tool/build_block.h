// The build block on the tool's side: writing its front (header and settings texts, the payload block
// follows), and reading it back out of a finished launcher. Its layout is in format/onefile_format.h.
#pragma once

#include "manifest.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace torvex {

using settings_texts = std::array<std::u16string, 7>;  // in the order of build_block_text

// How the launcher starts: launch_* flags, the splash time-out (0: none), the payload block's CRC-32,
// how many threads write files while unpacking (0: chosen by the launcher from the processors), and
// the payload block's SHA-256 (a block written before the digest has none).
struct launch_settings {
    std::uint32_t flags = 0;
    std::uint32_t splash_timeout_ms = 0;
    std::uint32_t payload_crc = 0;
    std::uint32_t unpack_threads = 0;
    bool has_digest = true;
    std::array<unsigned char, 32> payload_digest{};
};

// Where the payload block goes: into the build block's section, part of the image the loader maps, or
// after the image, in the launcher's file only.
enum class payload_placement { image, overlay };
const char *placement_name(payload_placement placement);  // "image", "overlay"

// The build block's header and texts, for a payload block that follows at the returned size.
std::vector<unsigned char> build_block_front(const settings_texts &texts, std::uint64_t payload_size,
                                             const launch_settings &launch = {});
// Makes the front say that the payload lies after the image, at this offset of the file.
void set_overlay_payload_offset(std::vector<unsigned char> &front, std::uint64_t file_offset);

// What a finished launcher carries.
struct launcher_contents {
    settings_texts texts;
    std::span<const unsigned char> payload;
    std::uint16_t subsystem = 0;  // of the image: 2 windowed, 3 console
    bool has_splash = false;      // a splash image resource
    // What its manifest asks for (nothing: it has no manifest, or one that names no level).
    std::optional<execution_level> level;
    launch_settings launch;
    payload_placement placement = payload_placement::image;
    std::uint64_t payload_offset = 0;  // in the file
};

// The build block of a finished launcher, read with the launcher's own rules; nothing when `image`
// is not a launcher with a sound build block.
std::optional<launcher_contents> read_launcher(std::span<const unsigned char> image);
std::optional<std::span<const unsigned char>> launcher_payload(std::span<const unsigned char> image);

// Why a file that is a launcher (a 64-bit image with the build block's section) has no block to read:
// cut short, or its build block damaged. Nothing when it is sound, or no launcher at all.
std::optional<std::string> launcher_damage(std::span<const unsigned char> image);

// Why a sound launcher's image is not whole (its headers or code changed since torvex wrote its PE
// checksum), which a launcher may not even be loaded with; nothing when it is, or no launcher at all.
// Asked after everything else, which names the damage more precisely where it can.
std::optional<std::string> launcher_image_problem(std::span<const unsigned char> image);

}  // namespace torvex
