#include "build_block.h"

#include "../format/onefile_format.h"
#include "names.h"
#include "pe_image.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace torvex {

namespace {
using bytes = std::vector<unsigned char>;

// Each unit takes two bytes and a zero unit closes the text, so "ab" adds 6 bytes. The length kept
// in the header counts units without that zero (2 here); block_text depends on both.
void append_text(bytes &out, const std::u16string &text) {
    for (char16_t unit : text) {
        out.resize(out.size() + 2);
        store_le16(out.data() + out.size() - 2, unit);
    }
    out.resize(out.size() + 2, 0);
}
}  // namespace

const char *placement_name(payload_placement placement) {
    return placement == payload_placement::overlay ? "overlay" : "image";
}

std::vector<unsigned char> build_block_front(const settings_texts &texts, std::uint64_t payload_size,
                                             const launch_settings &launch) {
    static_assert(build_text_count == std::tuple_size_v<settings_texts>);
    bytes out(build_block_header_size, 0);
    std::memcpy(out.data(), build_block_magic, build_block_magic_size);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        store_le32(out.data() + build_block_texts_offset + 8 * i, static_cast<std::uint32_t>(out.size()));
        store_le32(out.data() + build_block_texts_offset + 8 * i + 4, static_cast<std::uint32_t>(texts[i].size()));
        append_text(out, texts[i]);
    }
    out.resize(align_up(out.size(), build_block_payload_alignment), 0);
    store_le64(out.data() + build_block_payload_offset, out.size());
    store_le64(out.data() + build_block_payload_offset + 8, payload_size);
    store_le32(out.data() + build_block_flags_offset, launch.flags);
    store_le32(out.data() + build_block_splash_timeout_offset, launch.splash_timeout_ms);
    store_le32(out.data() + build_block_payload_crc_offset, launch.payload_crc);
    store_le32(out.data() + build_block_placement_offset, payload_in_section);
    store_le32(out.data() + build_block_unpack_threads_offset, launch.unpack_threads);
    static_assert(payload_digest_size == std::tuple_size_v<decltype(launch.payload_digest)>);
    std::memcpy(out.data() + build_block_payload_digest_offset, launch.payload_digest.data(), payload_digest_size);
    return out;
}

// The offset changes its meaning here, from the start of the block to the start of the file, so it
// must change together with the placement. The payload length stored by build_block_front stays as
// it was. The front must hold at least the whole header.
void set_overlay_payload_offset(std::vector<unsigned char> &front, std::uint64_t file_offset) {
    store_le64(front.data() + build_block_payload_offset, file_offset);
    store_le32(front.data() + build_block_placement_offset, payload_in_overlay);
}

namespace {
// A settings text of the block, when it lies whole inside it and ends with its terminator (the rule
// the launcher applies too).
std::optional<std::u16string> block_text(std::span<const unsigned char> block, std::size_t index) {
    std::uint64_t offset = load_le32(block.data() + build_block_texts_offset + 8 * index);
    std::uint64_t length = load_le32(block.data() + build_block_texts_offset + 8 * index + 4);
    // The offset is tested before it is subtracted, so the subtraction cannot wrap, and 64-bit
    // values keep (length + 1) * 2 from overflowing. In a block of 1000 bytes, a text at 990 may
    // have 4 units: (4 + 1) * 2 = 10 bytes fit exactly, while 5 units would need 12.
    if (offset % 2 != 0 || offset > block.size() || (length + 1) * 2 > block.size() - offset) return std::nullopt;
    std::u16string text;
    for (std::uint64_t i = 0; i <= length; ++i) {
        char16_t unit = load_le16(block.data() + offset + 2 * i);
        // The loop runs one unit past the text, and that last unit must be the zero terminator.
        // Zero units before it are kept as part of the text.
        if (i == length) return unit == 0 ? std::optional(text) : std::nullopt;
        text.push_back(unit);
    }
    return std::nullopt;
}
}  // namespace

// Whether the image's resources hold an entry of this type and id (first level: types, second: ids).
bool has_resource(std::span<const unsigned char> image, const pe_layout &pe, std::uint32_t type, std::uint32_t id) {
    std::uint32_t rva = load_le32(image.data() + pe.optional + pe_field::opt_directories + 8 * pe_field::directory_resources);
    if (rva == 0 || pe.directory_count <= pe_field::directory_resources) return false;
    std::span<const unsigned char> section;
    std::uint64_t base = 0;
    // Turns the directory's address in memory into a place in the file. If no section holds it,
    // `section` stays empty and the first lookup finds nothing.
    for (const pe_section &s : pe.sections) {
        if (rva >= s.rva && rva - s.rva < std::min(s.virtual_size, s.raw_size) && s.raw_offset <= image.size() &&
            s.raw_size <= image.size() - s.raw_offset) {
            section = image.subspan(s.raw_offset, s.raw_size);
            base = rva - s.rva;
        }
    }
    // Finds the entry with `wanted` in the directory at `at`; its target offset, or nothing.
    auto find = [&](std::uint64_t at, std::uint32_t wanted) -> std::optional<std::uint32_t> {
        if (at + 16 > section.size()) return std::nullopt;
        // A directory has a 16-byte header with two counts, of named entries and of entries with a
        // number. Both kinds follow as one run of 8-byte entries, so the counts are added to walk
        // them all.
        std::uint64_t count = std::uint64_t{load_le16(section.data() + at + 12)} + load_le16(section.data() + at + 14);
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint64_t entry = at + 16 + 8 * i;
            if (entry + 8 > section.size()) return std::nullopt;
            if (load_le32(section.data() + entry) == wanted) return load_le32(section.data() + entry + 4);
        }
        return std::nullopt;
    };
    std::optional<std::uint32_t> types = find(base, type);
    // The high bit marks a target that is another directory, which an entry of the first level
    // must be here. The other bits are its offset: 0x80000018 leads to the directory at base +
    // 0x18, whose entries start at base + 0x28.
    if (!types || !(*types & 0x80000000u)) return false;
    // Offsets inside the tree count from the start of the resource directory.
    return find(base + (*types & 0x7FFFFFFFu), id).has_value();
}

namespace {
// The build block's section as the launcher finds it: the last of that name (its search keeps the last).
const pe_section *build_section(const pe_layout &pe) {
    const pe_section *found = nullptr;
    for (const pe_section &s : pe.sections) {
        if (s.name == TORVEX_BUILD_SECTION_NAME) found = &s;
    }
    return found;
}

// A section whose data starts as a build block does: a launcher's, whatever its header now says.
const pe_section *section_holding_a_build_block(std::span<const unsigned char> image, const pe_layout &pe) {
    for (const pe_section &s : pe.sections) {
        if (s.raw_size >= build_block_magic_size && s.raw_offset <= image.size() &&
            image.size() - s.raw_offset >= build_block_magic_size &&
            std::memcmp(image.data() + s.raw_offset, build_block_magic, build_block_magic_size) == 0) {
            return &s;
        }
    }
    return nullptr;
}
}  // namespace

std::optional<launcher_contents> read_launcher(std::span<const unsigned char> image) {
    std::optional<pe_layout> pe = read_pe(image);
    if (!pe) return std::nullopt;
    if (const pe_section *found = build_section(*pe)) {
        const pe_section &s = *found;
        // What the file holds of the section, as the launcher takes it.
        std::uint64_t size = std::min(s.virtual_size, s.raw_size);
        if (s.raw_offset > image.size() || size > image.size() - s.raw_offset) return std::nullopt;
        std::uint64_t sections_end = pe->headers_size;
        for (const pe_section &other : pe->sections) {
            if (other.raw_size != 0) sections_end = std::max<std::uint64_t>(sections_end, std::uint64_t{other.raw_offset} + other.raw_size);
        }
        std::span<const unsigned char> block = image.subspan(s.raw_offset, static_cast<std::size_t>(size));
        // The launcher's own reading (format/onefile_format.h): whatever it refuses is no launcher here.
        build_block_fields fields;
        if (!read_build_block_fields(block.data(), block.size(), sections_end, &fields)) return std::nullopt;
        launcher_contents contents;
        contents.subsystem = pe->subsystem;
        contents.has_splash = has_resource(image, *pe, 10 /* RCDATA */, splash_resource_id);
        if (auto manifest = pe_resource(image, 24 /* RT_MANIFEST */, 1)) contents.level = requested_execution_level(*manifest);
        for (std::size_t i = 0; i < build_text_count; ++i) {
            std::optional<std::u16string> text = block_text(block, i);
            if (!text) return std::nullopt;
            contents.texts[i] = *text;
        }
        if (fields.placement == payload_in_section) {
            contents.payload = block.subspan(static_cast<std::size_t>(fields.payload_offset), static_cast<std::size_t>(fields.payload_size));
            contents.payload_offset = s.raw_offset + fields.payload_offset;
        } else {
            if (fields.payload_offset > image.size() || fields.payload_size > image.size() - fields.payload_offset) return std::nullopt;
            contents.payload = image.subspan(static_cast<std::size_t>(fields.payload_offset), static_cast<std::size_t>(fields.payload_size));
            contents.placement = payload_placement::overlay;
            contents.payload_offset = fields.payload_offset;
        }
        contents.launch = {fields.flags, fields.splash_timeout_ms, fields.payload_crc, fields.unpack_threads, fields.has_digest, {}};
        std::memcpy(contents.launch.payload_digest.data(), fields.payload_digest, payload_digest_size);
        return contents;
    }
    return std::nullopt;
}

std::optional<std::span<const unsigned char>> launcher_payload(std::span<const unsigned char> image) {
    std::optional<launcher_contents> contents = read_launcher(image);
    if (!contents) return std::nullopt;
    // The view points into `image`, not into `contents`, so it outlives this function but not the
    // caller's bytes.
    return contents->payload;
}

std::optional<std::string> launcher_damage(std::span<const unsigned char> image) {
    std::optional<pe_layout> pe = read_pe(image);
    if (!pe) {
        // Headers Windows cannot load, around a build block: a launcher still, and not one to search
        // for a payload in (the search would find it, and the launcher never starts).
        static const std::string_view magic(build_block_magic, build_block_magic_size);
        std::string_view bytes(reinterpret_cast<const char *>(image.data()), image.size());
        if (image.size() >= 2 && image[0] == 'M' && image[1] == 'Z' && bytes.find(magic) != std::string_view::npos) {
            return std::string("its PE headers are damaged (no 64-bit image torvex or Windows can read): Windows cannot load it");
        }
        return std::nullopt;
    }
    if (!build_section(*pe)) {
        if (const pe_section *holder = section_holding_a_build_block(image, *pe)) {
            return "its build block lies in a section named '" + printable(holder->name) + "', not '" TORVEX_BUILD_SECTION_NAME
                   "': the launcher finds no build block";
        }
        return std::nullopt;
    }
    if (const pe_section *found = build_section(*pe)) {
        const pe_section &s = *found;
        const std::uint64_t file_end = image.size();
        const std::uint64_t section_end = std::uint64_t{s.raw_offset} + std::min(s.virtual_size, s.raw_size);
        auto cut_short = [&](std::uint64_t needed, bool payload) {
            return "the file ends at byte " + std::to_string(file_end) + ", but its " +
                   (payload ? "payload block" : "build block's section") + " runs to byte " + std::to_string(needed) +
                   (payload ? ": the launcher is cut short and its block incomplete" : ": the launcher is cut short");
        };
        std::uint64_t available = s.raw_offset < file_end ? std::min(section_end, file_end) - s.raw_offset : 0;
        if (available < build_block_magic_size || available < build_block_header_size_of(image.data() + s.raw_offset) ||
            build_block_header_size_of(image.data() + s.raw_offset) == 0) {
            if (section_end > file_end) return cut_short(section_end, true);
            return std::string("its build block is damaged (no header)");
        }
        const unsigned char *header = image.data() + s.raw_offset;
        std::uint64_t offset = load_le64(header + build_block_payload_offset);
        std::uint64_t length = load_le64(header + build_block_payload_offset + 8);
        std::uint64_t start = load_le32(header + build_block_placement_offset) == payload_in_overlay ? offset : s.raw_offset + offset;
        bool sane = offset <= UINT64_MAX - s.raw_offset && length <= UINT64_MAX - start;
        if (sane && start + length > file_end && start <= file_end) return cut_short(start + length, true);
        if (section_end > file_end) return cut_short(section_end, false);
        if (!read_launcher(image)) {
            return std::string("its build block is damaged (its texts or payload lie outside it, or its launch flags, "
                               "placement or thread count are none a launcher knows)");
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> launcher_image_problem(std::span<const unsigned char> image) {
    std::optional<pe_layout> pe = read_pe(image);
    if (!pe || !read_launcher(image)) return std::nullopt;
    return pe_checksum_problem(image, *pe);
}

}  // namespace torvex
