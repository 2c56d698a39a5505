// Finishing a launcher image without a linker: the kit's launcher executable gets two sections of its
// own after its last one — the resources (icon, version texts, manifest, optional splash) and the
// build block (settings and payload). Plain byte work, so torvex builds launchers the same way on
// Linux and on Windows.
#pragma once

#include "build_block.h"
#include "files.h"
#include "pe_image.h"
#include "resources.h"

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace torvex {

// Writes to `out` the kit image with the resource section and the build block added, headers and
// checksum updated, with the payload written straight to its place as it is made: the caller commits
// `out` after finish(). The payload's bytes follow the block's front in its section, or go after the
// image (`wanted`, or by default when the image would pass `image_limit`).
//
// Where the payload starts differs by less than the file alignment between the two placements, and
// the default choice depends on the payload's final size. When `payload_bound` (the most bytes the
// payload can have) settles it, or the placement is given, the bytes go to their place at once. When
// not, the first ones are held in memory until the sizes seen so far foretell the outcome; a wrong
// forecast costs one move of what was written by those few bytes within the file (at most
// `image_limit` bytes), never a second copy of the whole payload.
class launcher_writer final : public block_sink {
public:
    // Throws failure on a kit image that cannot take the sections (exit_kit) or I/O.
    launcher_writer(const std::filesystem::path &kit_image, const std::vector<resource_entry> &resources,
                    std::size_t front_size, output_file &out, std::optional<payload_placement> wanted,
                    std::uint64_t payload_bound, std::uint64_t image_limit = image_payload_limit);

    void write(std::span<const unsigned char> data) override;
    void progress(std::uint64_t consumed, std::uint64_t total) override;
    std::uint64_t payload_size() const { return size_; }

    // Writes the image's headers, the resources and `front` (of the size given at the start, made for
    // payload_size()), and the fill after the payload. Returns where the payload went. Throws
    // failure(exit_bad_input) when the image would be too large.
    payload_placement finish(std::vector<unsigned char> front);

private:
    std::uint64_t offset_of(payload_placement placement) const;
    void place(payload_placement placement);
    payload_placement chosen() const;

    std::vector<unsigned char> image_;
    pe_layout pe_;
    const std::vector<resource_entry> &resources_;
    std::size_t resources_size_, front_size_;
    output_file &out_;
    std::optional<payload_placement> wanted_;
    std::uint64_t image_limit_;
    section_plan front_plan_;  // the image with the front alone in its section
    std::optional<payload_placement> at_;  // where the bytes go now; nothing while they are held
    std::vector<unsigned char> held_;
    std::uint64_t size_ = 0, consumed_ = 0, total_ = 0;
    pe_checksum checksum_;  // of the payload alone: it starts at an even offset either way
};

// The same for a payload that is a whole file already, such as a block the user gives: its bytes
// are copied after the front, which was made for its size. Returns where they went.
payload_placement write_launcher_image(const std::filesystem::path &kit_image, const std::vector<resource_entry> &resources,
                                       std::vector<unsigned char> block_front, const std::filesystem::path &payload,
                                       output_file &out, std::optional<payload_placement> wanted = std::nullopt);

}  // namespace torvex
