// Finishing a launcher image without a linker: the kit's launcher executable gets two sections of its
// own after its last one — the resources (icon, version texts, manifest, optional splash) and the
// build block (settings and payload). Plain byte work, so torvex builds launchers the same way on
// Linux and on Windows.
#pragma once

#include "build_block.h"
#include "files.h"
#include "resources.h"

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace torvex {

// Writes to `out` the kit image with the resource section and the build block added, headers and
// checksum updated; the caller commits `out`. The payload file's bytes follow the block's front in its
// section, or go after the image (`wanted`, or by default when the image would pass
// image_payload_limit). Returns where they went. Throws failure on a kit image that cannot take the
// sections (exit_kit), an image that would be too large (exit_bad_input) or I/O.
payload_placement write_launcher_image(const std::filesystem::path &kit_image, const std::vector<resource_entry> &resources,
                                       std::vector<unsigned char> block_front, const std::filesystem::path &payload,
                                       output_file &out, std::optional<payload_placement> wanted = std::nullopt);

}  // namespace torvex
