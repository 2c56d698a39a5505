#include "pe_image.h"

#include "../format/onefile_format.h"
#include "errors.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace torvex {

using namespace pe_field;

namespace {
constexpr std::uint32_t initialized_read_only = 0x40000040;  // initialized data, readable

// Subtracting 1 flips the lowest set bit and those below it: 0x1000 & 0x0FFF is 0, but 0x1800 &
// 0x17FF leaves 0x1000. Zero is ruled out separately because align_up divides by these values.
bool is_power_of_two(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Neither reader checks bounds, so a caller must first prove that `at` plus the width lies inside
// `data`.
std::uint16_t get16(std::span<const unsigned char> data, std::size_t at) { return load_le16(data.data() + at); }
std::uint32_t get32(std::span<const unsigned char> data, std::size_t at) { return load_le32(data.data() + at); }
}  // namespace

// Rounds up by division, so any non-zero alignment works: 0x1234 with 0x200 gives 0x1400, and
// 0x1400 stays as it is.
std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

std::optional<std::uint16_t> pe_subsystem(std::span<const unsigned char> head) {
    if (head.size() < 0x40 || head[0] != 'M' || head[1] != 'Z') return std::nullopt;
    std::size_t pe = get32(head, 0x3C);
    // Testing `pe` against the size first keeps the subtraction from wrapping. The 24 bytes are
    // the 4-byte signature and the 20-byte file header.
    if (pe > head.size() || head.size() - pe < 24 + opt_subsystem + 2) return std::nullopt;
    if (std::memcmp(head.data() + pe, "PE\0\0", 4) != 0) return std::nullopt;
    std::uint16_t magic = get16(head, pe + 24);
    // The field stands at the same place in the 32-bit and the 64-bit optional header.
    if (magic != 0x10B && magic != 0x20B) return std::nullopt;
    if (get16(head, pe + coff_optional_size) < opt_subsystem + 2) return std::nullopt;
    return get16(head, pe + 24 + opt_subsystem);
}

std::optional<std::string> unstartable_program_problem(std::span<const unsigned char> head) {
    if (!pe_subsystem(head)) return "is not a Windows executable (64-bit or 32-bit)";
    std::size_t pe = get32(head, 0x3C);
    constexpr std::uint16_t executable_image = 0x0002, dll = 0x2000;
    std::uint16_t characteristics = get16(head, pe + 22), machine = get16(head, pe + coff_machine);
    if (characteristics & dll) return std::string("is a DLL, which Windows does not start as a program");
    if (!(characteristics & executable_image)) return std::string("is not marked as an executable image (an object file?)");
    constexpr std::uint16_t i386 = 0x014C, amd64 = 0x8664;
    if (machine != i386 && machine != amd64) {
        char line[160];
        std::snprintf(line, sizeof line, "is built for another processor (machine 0x%04x); a launcher starts x64 and x86 programs",
                      machine);
        return std::string(line);
    }
    return std::nullopt;
}

std::optional<pe_layout> read_pe(std::span<const unsigned char> image) {
    if (image.size() < 0x40 || image[0] != 'M' || image[1] != 'Z') return std::nullopt;
    pe_layout pe;
    pe.pe = get32(image, 0x3C);
    if (pe.pe > image.size() || image.size() - pe.pe < 24) return std::nullopt;
    if (std::memcmp(image.data() + pe.pe, "PE\0\0", 4) != 0) return std::nullopt;
    pe.optional = pe.pe + 24;
    // The declared optional header must hold every field read from it, and lie inside the file.
    std::size_t optional_size = get16(image, pe.pe + coff_optional_size);
    // Requires 112 + 8 * 3 = 136 bytes, so directory entries 0 to 2 lie inside the header and
    // set_data_directory can write the resource entry.
    if (optional_size < opt_directories + 8 * (directory_resources + 1) || image.size() - pe.optional < optional_size) {
        return std::nullopt;
    }
    // Only the 64-bit format goes on from here; a 32-bit image can still get an answer from
    // pe_subsystem.
    if (get16(image, pe.optional) != 0x20B) return std::nullopt;
    pe.section_alignment = get32(image, pe.optional + opt_section_alignment);
    pe.file_alignment = get32(image, pe.optional + opt_file_alignment);
    if (!is_power_of_two(pe.section_alignment) || !is_power_of_two(pe.file_alignment)) return std::nullopt;
    pe.headers_size = get32(image, pe.optional + opt_headers_size);
    pe.subsystem = get16(image, pe.optional + opt_subsystem);
    pe.directory_count = get32(image, pe.optional + opt_directory_count);
    // The section table follows the optional header's declared size, not a fixed one.
    pe.table = pe.optional + optional_size;
    std::size_t count = get16(image, pe.pe + coff_sections);
    if (pe.table + count * section_header_size > image.size()) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t at = pe.table + i * section_header_size;
        const char *name = reinterpret_cast<const char *>(image.data() + at);
        // A name that fills all 8 bytes has no terminator, hence strnlen. The numbers after it are
        // virtual size, RVA, raw size and raw offset, in the order of pe_section's fields.
        pe.sections.push_back({std::string(name, strnlen(name, 8)), get32(image, at + 8), get32(image, at + 12),
                               get32(image, at + 16), get32(image, at + 20)});
    }
    return pe;
}

section_plan plan_new_sections(std::span<const unsigned char> image, const pe_layout &pe,
                               const std::vector<new_section> &added) {
    auto unusable = [](const std::string &why) { return failure(exit_kit, why); };
    std::size_t table_end = pe.table + (pe.sections.size() + added.size()) * section_header_size;
    std::size_t new_headers = pe.table + pe.sections.size() * section_header_size;
    // With the table at 392, six sections and two more end at 392 + 8 * 40 = 712, which fits
    // headers of 1024 bytes. Passing both tests also keeps the scan for non-zero bytes below
    // inside the image.
    if (pe.headers_size > image.size() || table_end > pe.headers_size) {
        throw unusable("no room for " + std::to_string(added.size()) + " more section headers");
    }
    for (const pe_section &s : pe.sections) {
        if (s.raw_size > 0 && s.raw_offset < pe.headers_size) throw unusable("a section lies inside its headers");
    }
    // Non-zero bytes here belong to something else, such as a bound import table, which new
    // section headers would overwrite.
    if (std::any_of(image.begin() + static_cast<std::ptrdiff_t>(new_headers),
                    image.begin() + static_cast<std::ptrdiff_t>(table_end), [](unsigned char b) { return b != 0; })) {
        throw unusable("the space after its section headers is in use");
    }
    // Both ends are maxima over all sections, so the table's order doesn't matter, and 64-bit sums
    // keep offset plus size from wrapping.
    std::uint64_t next_rva = 0, next_raw = pe.headers_size;
    for (const pe_section &s : pe.sections) {
        next_rva = std::max<std::uint64_t>(next_rva, std::uint64_t{s.rva} + std::max(s.virtual_size, s.raw_size));
        if (s.raw_size > 0) next_raw = std::max<std::uint64_t>(next_raw, std::uint64_t{s.raw_offset} + s.raw_size);
    }
    if (next_raw != image.size()) throw unusable("it has data after its last section");

    section_plan plan;
    for (const new_section &n : added) {
        // With alignments 0x1000 and 0x200, next_rva 0x5123, next_raw 0x3000 and a size of 0x250,
        // the section gets RVA 0x6000, file offset 0x3000 and raw size 0x400. next_rva becomes
        // 0x6250 and next_raw 0x3400, and the image size rounds up to 0x7000.
        placed_section placed{n.name, n.size, align_up(next_rva, pe.section_alignment), align_up(next_raw, pe.file_alignment),
                              align_up(n.size, pe.file_alignment)};
        next_rva = placed.rva + n.size;
        next_raw = placed.raw_offset + placed.raw_size;
        plan.sections.push_back(placed);
    }
    plan.image_size = align_up(next_rva, pe.section_alignment);
    plan.file_size = next_raw;
    // This limit also keeps the planned RVAs below 2^32, so the casts in apply_section_plan lose
    // nothing.
    if (plan.image_size > max_launcher_image) {
        throw failure(exit_bad_input, "the launcher's image would be " + std::to_string(plan.image_size / 1000000) +
                                          " MB; Windows loads no program image past about 2 GB, so torvex stops at " +
                                          std::to_string(max_launcher_image / 1000000) +
                                          " MB (--payload-placement overlay puts the payload after the image)");
    }
    return plan;
}

// `pe` keeps its old section list, so a caller that needs the new sections in a layout has to read
// the image again.
void apply_section_plan(std::vector<unsigned char> &image, const pe_layout &pe, const section_plan &plan) {
    std::uint64_t initialized = load_le32(image.data() + pe.optional + opt_initialized_data);
    for (std::size_t i = 0; i < plan.sections.size(); ++i) {
        const placed_section &s = plan.sections[i];
        unsigned char *at = image.data() + pe.table + (pe.sections.size() + i) * section_header_size;
        // Clearing the header first pads short names with zeros and leaves the relocation and line
        // number fields at 0.
        std::memset(at, 0, section_header_size);
        std::memcpy(at, s.name.data(), std::min<std::size_t>(s.name.size(), 8));
        store_le32(at + 8, static_cast<std::uint32_t>(s.size));
        store_le32(at + 12, static_cast<std::uint32_t>(s.rva));
        store_le32(at + 16, static_cast<std::uint32_t>(s.raw_size));
        store_le32(at + 20, static_cast<std::uint32_t>(s.raw_offset));
        store_le32(at + 36, initialized_read_only);
        initialized += s.raw_size;
    }
    store_le16(image.data() + pe.pe + coff_sections, static_cast<std::uint16_t>(pe.sections.size() + plan.sections.size()));
    // The total is summed in 64 bits so that one too large for the field is held at its maximum
    // instead of wrapping.
    store_le32(image.data() + pe.optional + opt_initialized_data,
               static_cast<std::uint32_t>(std::min<std::uint64_t>(initialized, 0xFFFFFFFF)));
    store_le32(image.data() + pe.optional + opt_image_size, static_cast<std::uint32_t>(plan.image_size));
    store_le32(image.data() + pe.optional + opt_checksum, 0);
}

void set_data_directory(std::vector<unsigned char> &image, const pe_layout &pe, std::size_t index, std::uint32_t rva,
                        std::uint32_t size) {
    store_le32(image.data() + pe.optional + opt_directories + 8 * index, rva);
    store_le32(image.data() + pe.optional + opt_directories + 8 * index + 4, size);
}

// Pairing follows the total length, not the call, so data may be split anywhere; low_ holds an
// unpaired byte until the next call. Folding the carry after each word keeps sum_ within 16 bits.
void pe_checksum::add(std::span<const unsigned char> data) {
    for (unsigned char byte : data) {
        if (length_ % 2 == 0) {
            low_ = byte;
        } else {
            sum_ += static_cast<std::uint32_t>(low_ | byte << 8);
            sum_ = (sum_ & 0xFFFF) + (sum_ >> 16);
        }
        ++length_;
    }
}

// `later` may have an odd length: its pending byte comes along in low_. After an even length low_
// is stale, but add overwrites it before reading it.
void pe_checksum::append(const pe_checksum &later) {
    if (length_ % 2 != 0) throw failure(exit_io, "internal error: a checksum part of odd length");
    sum_ += later.sum_;
    sum_ = (sum_ & 0xFFFF) + (sum_ >> 16);
    length_ += later.length_;
    low_ = later.low_;
}

// An unpaired last byte counts as a word with a zero high byte: bytes 01 02 03 give 0x0201 + 0x03
// = 0x0204, and adding the length 3 makes 0x0207. The state is left alone, so more bytes may
// follow.
std::uint32_t pe_checksum::value() const {
    std::uint64_t sum = sum_;
    if (length_ % 2 != 0) sum = ((sum + low_) & 0xFFFF) + ((sum + low_) >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint32_t>(sum + length_);
}

std::optional<std::string> pe_checksum_problem(std::span<const unsigned char> image, const pe_layout &pe) {
    const std::size_t field = pe.optional + opt_checksum;
    const std::uint32_t stored = get32(image, field);
    const unsigned char zero[4] = {};
    auto sum_to = [&](std::size_t end) {
        pe_checksum sum;
        sum.add(image.subspan(0, field));
        sum.add(zero);
        sum.add(image.subspan(field + 4, end - field - 4));
        return sum.value();
    };
    std::uint32_t whole = sum_to(image.size());
    if (whole == stored) return std::nullopt;
    // The certificate table (directory 4) gives a file offset, not an address.
    constexpr std::size_t directory_certificates = 4;
    if (pe.directory_count > directory_certificates) {
        std::uint64_t at = get32(image, pe.optional + opt_directories + 8 * directory_certificates);
        std::uint64_t size = get32(image, pe.optional + opt_directories + 8 * directory_certificates + 4);
        if (size != 0 && at > field + 4 && at <= image.size() && size <= image.size() - at && sum_to(at) == stored) {
            return std::nullopt;
        }
    }
    char line[160];
    std::snprintf(line, sizeof line, "its PE checksum is %08x, its headers say %08x: the image is not whole", whole, stored);
    return std::string(line);
}

}  // namespace torvex
