// Finishing a launcher image without a linker: the kit's launcher executable gets two sections of its
// own after its last one — the resources (icon, version texts, manifest, optional splash) and the
// build block (settings and payload). Plain byte work, so torvex builds launchers the same way on
// Linux and on Windows.
#pragma once

#include "files.h"
#include "resources.h"

#include <filesystem>
#include <span>
#include <vector>

namespace torvex {

// Writes to `out` the kit image with the resource section and the build block (front + the payload
// file's bytes) added, headers and checksum updated; the caller commits `out`. Throws failure on a
// kit image that cannot take them (exit_kit), an image that would be too large (exit_bad_input) or I/O.
void write_launcher_image(const std::filesystem::path &kit_image, const std::vector<resource_entry> &resources,
                          std::span<const unsigned char> block_front, const std::filesystem::path &payload,
                          output_file &out);

}  // namespace torvex
