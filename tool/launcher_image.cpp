#include "launcher_image.h"

#include "../format/onefile_format.h"
#include "errors.h"
#include "pe_image.h"
#include "platform.h"

#include <algorithm>
#include <fstream>

namespace fs = std::filesystem;

namespace torvex {

using namespace pe_field;

namespace {
using bytes = std::vector<unsigned char>;

// Writes through the PE checksum, and fills gaps with zeros.
class checksummed_writer {
public:
    explicit checksummed_writer(output_file &out) : out_(out) {}
    void write(std::span<const unsigned char> data) {
        checksum_.add(data);
        out_.write(data);
    }
    void zeros_to(std::uint64_t offset) {
        static const bytes zeros(4096, 0);
        while (out_.size() < offset) {
            write(std::span(zeros).first(static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), offset - out_.size()))));
        }
    }
    std::uint32_t checksum() const { return checksum_.value(); }

private:
    output_file &out_;
    pe_checksum checksum_;
};
}  // namespace

payload_placement write_launcher_image(const fs::path &kit_image, const std::vector<resource_entry> &resources,
                                       std::vector<unsigned char> block_front, const fs::path &payload, output_file &out,
                                       std::optional<payload_placement> wanted) {
    auto unusable = [&](const std::string &why) {
        return failure(exit_kit, "the kit's launcher image '" + platform::display(kit_image) + "' cannot be used: " + why);
    };
    bytes image = read_file(kit_image);
    std::optional<pe_layout> pe = read_pe(image);
    if (!pe) throw unusable("not a 64-bit Windows executable");
    if (load_le32(image.data() + pe->pe + coff_symbol_table) != 0) throw unusable("it is not stripped");
    if (pe->directory_count <= directory_resources) throw unusable("it has no resource directory entry");
    if (load_le32(image.data() + pe->optional + opt_directories + 8 * directory_resources + 4) != 0) {
        throw unusable("it already has resources");
    }
    for (const pe_section &s : pe->sections) {
        if (s.name == TORVEX_BUILD_SECTION_NAME) throw unusable("it already carries a build block");
    }

    std::uint64_t payload_size = fs::file_size(payload);
    // The resource section's size does not depend on where it goes: plan with it, then place it.
    std::size_t resources_size = resource_section(resources, 0).size();
    auto plan_with = [&](std::uint64_t block_size) {
        try {
            return plan_new_sections(image, *pe, {{".rsrc", resources_size}, {TORVEX_BUILD_SECTION_NAME, block_size}});
        } catch (const failure &f) {
            if (f.code() == exit_kit) throw unusable(f.what());
            throw failure(f.code(), "the payload (" + std::to_string(payload_size) + " bytes) cannot go into a launcher: " + f.what());
        }
    };
    // The image without the payload: what the loader maps when the payload goes after it.
    section_plan plan = plan_with(block_front.size());
    payload_placement placement = wanted ? *wanted
                                  : plan.image_size + payload_size > image_payload_limit ? payload_placement::overlay
                                                                                         : payload_placement::image;
    if (placement == payload_placement::image) {
        plan = plan_with(block_front.size() + payload_size);
    } else {
        set_overlay_payload_offset(block_front, plan.file_size);
    }
    const placed_section &rsrc_place = plan.sections[0], &block_place = plan.sections[1];
    bytes rsrc = resource_section(resources, static_cast<std::uint32_t>(rsrc_place.rva));
    apply_section_plan(image, *pe, plan);
    set_data_directory(image, *pe, directory_resources, static_cast<std::uint32_t>(rsrc_place.rva),
                       static_cast<std::uint32_t>(rsrc.size()));

    std::ifstream in(payload, std::ios::binary);
    if (!in) throw failure(exit_io, "cannot open '" + platform::display(payload) + "' for reading");
    checksummed_writer writer(out);
    writer.write(image);
    writer.zeros_to(rsrc_place.raw_offset);
    writer.write(rsrc);
    writer.zeros_to(block_place.raw_offset);
    writer.write(block_front);
    if (placement == payload_placement::overlay) writer.zeros_to(plan.file_size);  // the image ends here
    bytes chunk(1 << 20);
    std::uint64_t left = payload_size;
    while (left > 0) {
        auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        if (!in.read(reinterpret_cast<char *>(chunk.data()), static_cast<std::streamsize>(piece))) {
            throw failure(exit_io, "cannot read '" + platform::display(payload) + "'");
        }
        writer.write(std::span(chunk).first(piece));
        left -= piece;
    }
    writer.zeros_to(placement == payload_placement::image ? plan.file_size : align_up(out.size(), 8));
    bytes field(4);
    store_le32(field.data(), writer.checksum());
    out.overwrite(pe->optional + opt_checksum, field);
    return placement;
}

}  // namespace torvex
