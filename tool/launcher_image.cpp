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

// Held before the payload's place is chosen by a forecast: enough compressed bytes for the ratio of
// what came out to what went in to say where the whole is going, a small part of the limit.
std::uint64_t held_limit(std::uint64_t room) {
    return std::clamp<std::uint64_t>(room / 8, 4096, std::uint64_t{32} << 20);
}
}  // namespace

launcher_writer::launcher_writer(const fs::path &kit_image, const std::vector<resource_entry> &resources,
                                 std::size_t front_size, output_file &out, std::optional<payload_placement> wanted,
                                 std::uint64_t payload_bound, std::uint64_t image_limit)
    : resources_(resources), front_size_(front_size), out_(out), wanted_(wanted), image_limit_(image_limit) {
    auto unusable = [&](const std::string &why) {
        return failure(exit_kit, "the kit's launcher image '" + platform::display(kit_image) + "' cannot be used: " + why);
    };
    image_ = read_file(kit_image);
    std::optional<pe_layout> pe = read_pe(image_);
    if (!pe) throw unusable("not a 64-bit Windows executable");
    pe_ = *pe;
    if (load_le32(image_.data() + pe_.pe + coff_symbol_table) != 0) throw unusable("it is not stripped");
    if (pe_.directory_count <= directory_resources) throw unusable("it has no resource directory entry");
    if (load_le32(image_.data() + pe_.optional + opt_directories + 8 * directory_resources + 4) != 0) {
        throw unusable("it already has resources");
    }
    for (const pe_section &s : pe_.sections) {
        if (s.name == TORVEX_BUILD_SECTION_NAME) throw unusable("it already carries a build block");
    }
    // The resource section's size does not depend on where it goes: plan with it, then place it.
    resources_size_ = resource_section(resources, 0).size();
    try {
        front_plan_ = plan_new_sections(image_, pe_, {{".rsrc", resources_size_}, {TORVEX_BUILD_SECTION_NAME, front_size_}});
    } catch (const failure &f) {
        if (f.code() == exit_kit) throw unusable(f.what());
        throw;
    }
    // The payload's checksum is summed on its own, in 16-bit words: it must start on an even offset.
    if (offset_of(payload_placement::image) % 2 != 0 || offset_of(payload_placement::overlay) % 2 != 0) {
        throw unusable("its file alignment is odd");
    }
    if (wanted_) {
        place(*wanted_);
    } else if (front_plan_.image_size + payload_bound <= image_limit_) {
        place(payload_placement::image);  // it cannot be otherwise
    }
}

std::uint64_t launcher_writer::offset_of(payload_placement placement) const {
    // In the section right after the front, or after the image, which ends with the front's section.
    return placement == payload_placement::image ? front_plan_.sections[1].raw_offset + front_size_ : front_plan_.file_size;
}

// The rule of the default placement, for the payload's size so far: the image, unless the image would
// pass the limit.
payload_placement launcher_writer::chosen() const {
    if (wanted_) return *wanted_;
    return front_plan_.image_size + size_ > image_limit_ ? payload_placement::overlay : payload_placement::image;
}

// Puts the payload's bytes so far at the offset of `placement`, and the next ones after them.
void launcher_writer::place(payload_placement placement) {
    std::uint64_t offset = offset_of(placement);
    std::uint64_t written = size_ - held_.size();
    if (at_ && *at_ != placement && written > 0) out_.move(offset_of(*at_), written, offset);
    at_ = placement;
    out_.seek(offset + written);
    if (!held_.empty()) {
        out_.write(held_);
        held_.clear();
        held_.shrink_to_fit();
    }
}

void launcher_writer::progress(std::uint64_t consumed, std::uint64_t total) {
    consumed_ = consumed;
    total_ = total;
}

void launcher_writer::write(std::span<const unsigned char> data) {
    checksum_.add(data);
    size_ += data.size();
    // Once the image cannot hold it, the payload goes after it: known for sure.
    if (!wanted_ && at_ != payload_placement::overlay && chosen() == payload_placement::overlay) {
        size_ -= data.size();
        place(payload_placement::overlay);
        size_ += data.size();
    }
    if (at_) {
        out_.write(data);
        return;
    }
    held_.insert(held_.end(), data.begin(), data.end());
    std::uint64_t room = image_limit_ > front_plan_.image_size ? image_limit_ - front_plan_.image_size : 0;
    if (held_.size() < held_limit(room)) return;
    // The forecast: the compressed size grows as the input taken in so far has made it grow.
    double foreseen = consumed_ > 0 && total_ > consumed_
                          ? static_cast<double>(size_) * static_cast<double>(total_) / static_cast<double>(consumed_)
                          : static_cast<double>(size_);
    place(foreseen > static_cast<double>(room) ? payload_placement::overlay : payload_placement::image);
}

payload_placement launcher_writer::finish(std::vector<unsigned char> front) {
    if (front.size() != front_size_) throw failure(exit_io, "internal error: the build block's front changed its size");
    const payload_placement placement = chosen();
    place(placement);  // moves the bytes when the forecast was wrong
    const std::uint64_t payload_at = offset_of(placement);

    section_plan plan = front_plan_;
    if (placement == payload_placement::image) {
        try {
            plan = plan_new_sections(image_, pe_, {{".rsrc", resources_size_}, {TORVEX_BUILD_SECTION_NAME, front_size_ + size_}});
        } catch (const failure &f) {
            throw failure(f.code(), "the payload (" + std::to_string(size_) + " bytes) cannot go into a launcher: " + f.what());
        }
    } else {
        set_overlay_payload_offset(front, payload_at);
    }
    const placed_section &rsrc_place = plan.sections[0], &block_place = plan.sections[1];
    bytes rsrc = resource_section(resources_, static_cast<std::uint32_t>(rsrc_place.rva));
    bytes head = image_;
    apply_section_plan(head, pe_, plan);
    set_data_directory(head, pe_, directory_resources, static_cast<std::uint32_t>(rsrc_place.rva),
                       static_cast<std::uint32_t>(rsrc.size()));
    // Everything before the payload: the image, the resources, the front, zeros between.
    head.resize(static_cast<std::size_t>(rsrc_place.raw_offset), 0);
    head.insert(head.end(), rsrc.begin(), rsrc.end());
    head.resize(static_cast<std::size_t>(block_place.raw_offset), 0);
    head.insert(head.end(), front.begin(), front.end());
    head.resize(static_cast<std::size_t>(payload_at), 0);
    // After it, zeros to the section's end, or to an 8-byte boundary after an overlay.
    const std::uint64_t end = placement == payload_placement::image ? plan.file_size : align_up(payload_at + size_, 8);
    bytes tail(static_cast<std::size_t>(end - payload_at - size_), 0);

    pe_checksum checksum;
    checksum.add(head);
    pe_checksum payload = checksum_;
    payload.add(tail);
    checksum.append(payload);
    store_le32(head.data() + pe_.optional + opt_checksum, checksum.value());
    out_.overwrite(0, head);
    out_.overwrite(payload_at + size_, tail);
    // A payload moved back leaves bytes after the new end.
    if (out_.size() != end) out_.resize(end);
    return placement;
}

payload_placement write_launcher_image(const fs::path &kit_image, const std::vector<resource_entry> &resources,
                                       std::vector<unsigned char> block_front, const fs::path &payload, output_file &out,
                                       std::optional<payload_placement> wanted) {
    std::ifstream in(payload, std::ios::binary);
    if (!in) throw failure(exit_io, "cannot open '" + platform::display(payload) + "' for reading");
    std::uint64_t payload_size = fs::file_size(payload);
    launcher_writer writer(kit_image, resources, block_front.size(), out, wanted, payload_size);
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
    return writer.finish(std::move(block_front));
}

}  // namespace torvex
