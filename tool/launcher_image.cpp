#include "launcher_image.h"

#include "../format/onefile_format.h"
#include "errors.h"
#include "names.h"
#include "platform.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

namespace torvex {

namespace {
using bytes = std::vector<unsigned char>;

// Fields of a byte vector or span at a position the caller has checked.
std::uint16_t get16(std::span<const unsigned char> data, std::size_t at) { return load_le16(data.data() + at); }
std::uint32_t get32(std::span<const unsigned char> data, std::size_t at) { return load_le32(data.data() + at); }
std::uint64_t get64(std::span<const unsigned char> data, std::size_t at) { return load_le64(data.data() + at); }
void put16(bytes &out, std::size_t at, std::uint16_t v) { store_le16(out.data() + at, v); }
void put32(bytes &out, std::size_t at, std::uint32_t v) { store_le32(out.data() + at, v); }
void put64(bytes &out, std::size_t at, std::uint64_t v) { store_le64(out.data() + at, v); }

void append16(bytes &out, std::uint16_t v) {
    out.resize(out.size() + 2);
    put16(out, out.size() - 2, v);
}
void append32(bytes &out, std::uint32_t v) {
    out.resize(out.size() + 4);
    put32(out, out.size() - 4, v);
}
void append_text(bytes &out, const std::u16string &text) {
    for (char16_t unit : text) append16(out, unit);
    append16(out, 0);
}
void pad_to(bytes &out, std::size_t alignment) { out.resize((out.size() + alignment - 1) / alignment * alignment, 0); }

std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// Offsets within a 64-bit PE image's headers: file header fields from the "PE" signature, optional
// header fields from its start.
constexpr std::size_t coff_sections = 6, coff_symbol_table = 12, coff_optional_size = 20;
constexpr std::size_t opt_initialized_data = 8, opt_section_alignment = 32, opt_file_alignment = 36,
                      opt_image_size = 56, opt_headers_size = 60, opt_checksum = 64, opt_directory_count = 108,
                      opt_resource_directory = 112 + 2 * 8;
constexpr std::size_t section_header_size = 40;
constexpr std::uint32_t initialized_read_only = 0x40000040;  // initialized data, readable
// Room the version resource's 16-bit lengths leave for the string table, after the fixed parts.
constexpr std::size_t version_text_limit = 0xFFFF - 512;

struct section {
    std::string name;
    std::uint32_t virtual_size, rva, raw_size, raw_offset;
};

struct pe_layout {
    std::size_t pe = 0, optional = 0, table = 0;
    std::vector<section> sections;
};

bool is_power_of_two(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// The headers of a 64-bit PE image, or nothing when `image` is not one. Any file a user hands to
// `torvex list` comes through here: every field is checked against the file before it is used.
std::optional<pe_layout> read_pe(std::span<const unsigned char> image) {
    if (image.size() < 0x40 || image[0] != 'M' || image[1] != 'Z') return std::nullopt;
    pe_layout pe;
    pe.pe = get32(image, 0x3C);
    if (pe.pe > image.size() || image.size() - pe.pe < 24) return std::nullopt;
    if (std::memcmp(image.data() + pe.pe, "PE\0\0", 4) != 0) return std::nullopt;
    pe.optional = pe.pe + 24;
    // The declared optional header must hold every field read from it, and lie inside the file.
    std::size_t optional_size = get16(image, pe.pe + coff_optional_size);
    if (optional_size < opt_resource_directory + 8 || image.size() - pe.optional < optional_size) return std::nullopt;
    if (get16(image, pe.optional) != 0x20B) return std::nullopt;
    if (!is_power_of_two(get32(image, pe.optional + opt_section_alignment)) ||
        !is_power_of_two(get32(image, pe.optional + opt_file_alignment))) {
        return std::nullopt;
    }
    pe.table = pe.optional + optional_size;
    std::size_t count = get16(image, pe.pe + coff_sections);
    if (pe.table + count * section_header_size > image.size()) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t at = pe.table + i * section_header_size;
        const char *name = reinterpret_cast<const char *>(image.data() + at);
        pe.sections.push_back({std::string(name, strnlen(name, 8)), get32(image, at + 8), get32(image, at + 12),
                               get32(image, at + 16), get32(image, at + 20)});
    }
    return pe;
}

// The PE image checksum, fed with the file's bytes in order (the checksum field itself read as 0).
class pe_checksum {
public:
    void add(std::span<const unsigned char> data) {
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
    std::uint32_t value() const {
        std::uint64_t sum = sum_;
        if (length_ % 2 != 0) sum = ((sum + low_) & 0xFFFF) + ((sum + low_) >> 16);
        sum = (sum & 0xFFFF) + (sum >> 16);
        return static_cast<std::uint32_t>(sum + length_);
    }

private:
    std::uint64_t sum_ = 0, length_ = 0;
    unsigned char low_ = 0;
};

// Writes the output file through the checksum.
class image_writer {
public:
    image_writer(const fs::path &path, const fs::path &shown) : path_(shown), out_(path, std::ios::binary | std::ios::trunc) {
        if (!out_) {
            std::error_code ec;
            bool no_directory = !fs::is_directory(shown.has_parent_path() ? shown.parent_path() : fs::path("."), ec);
            throw failure(exit_io, "cannot create '" + platform::display(shown) + "'" +
                                       (no_directory ? ": its directory does not exist" : ""));
        }
    }
    void write(std::span<const unsigned char> data) {
        checksum_.add(data);
        out_.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
        written_ += data.size();
        check();
    }
    void zeros_to(std::uint64_t offset) {
        static const bytes zeros(4096, 0);
        while (written_ < offset) write(std::span(zeros).first(static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), offset - written_))));
    }
    void finish(std::size_t checksum_offset) {
        bytes field(4);
        put32(field, 0, checksum_.value());
        out_.seekp(static_cast<std::streamoff>(checksum_offset));
        out_.write(reinterpret_cast<const char *>(field.data()), 4);
        out_.close();
        check();
    }

private:
    void check() {
        if (!out_) throw failure(exit_io, "cannot write '" + platform::display(path_) + "' (disk full?)");
    }
    fs::path path_;
    std::ofstream out_;
    pe_checksum checksum_;
    std::uint64_t written_ = 0;
};

// One node of a version resource: length, value length, type, key, value, children, each part on a
// 32-bit boundary.
bytes version_node(const std::u16string &key, const bytes &value, std::uint16_t value_length, bool text,
                   const std::vector<bytes> &children) {
    bytes node;
    append16(node, 0);
    append16(node, value_length);
    append16(node, text ? 1 : 0);
    append_text(node, key);
    pad_to(node, 4);
    node.insert(node.end(), value.begin(), value.end());
    for (const bytes &child : children) {
        pad_to(node, 4);
        node.insert(node.end(), child.begin(), child.end());
    }
    put16(node, 0, static_cast<std::uint16_t>(node.size()));
    return node;
}
}  // namespace

std::vector<resource_entry> icon_resources(std::span<const unsigned char> ico, const std::string &shown_name) {
    auto refuse = [&](const std::string &why) {
        return failure(exit_bad_input, "the icon '" + shown_name + "' is not an ICO icon: " + why);
    };
    if (ico.size() < 6 || get16(ico, 0) != 0 || get16(ico, 2) != 1) throw refuse("no icon directory at its start");
    std::size_t count = get16(ico, 4);
    if (count == 0) throw refuse("it holds no image");
    if (6 + 16 * count > ico.size()) throw refuse("its directory is cut short");
    std::vector<resource_entry> out;
    bytes group;
    append16(group, 0);
    append16(group, 1);
    append16(group, static_cast<std::uint16_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t at = 6 + 16 * i;
        std::uint32_t size = get32(ico, at + 8), offset = get32(ico, at + 12);
        if (size == 0 || offset > ico.size() || size > ico.size() - offset) {
            throw refuse("image " + std::to_string(i + 1) + " lies outside the file");
        }
        auto id = static_cast<std::uint16_t>(i + 1);
        out.push_back({rt_icon, id, bytes(ico.begin() + offset, ico.begin() + offset + size)});
        // The group entry is the file's directory entry with the resource id in place of the offset.
        group.insert(group.end(), ico.begin() + static_cast<std::ptrdiff_t>(at), ico.begin() + static_cast<std::ptrdiff_t>(at + 12));
        append16(group, id);
    }
    out.push_back({rt_group_icon, 1, group});
    return out;
}

std::array<std::uint16_t, 4> version_numbers(const std::string &version) {
    std::array<std::uint16_t, 4> parts{0, 0, 0, 0};
    std::stringstream in(version);
    std::string part;
    for (std::size_t i = 0; i < 4 && std::getline(in, part, '.'); ++i) {
        unsigned long value = 0;
        for (std::size_t k = 0; k < part.size() && part[k] >= '0' && part[k] <= '9'; ++k) {
            value = std::min(65535ul, value * 10 + static_cast<unsigned long>(part[k] - '0'));
        }
        parts[i] = static_cast<std::uint16_t>(value);
    }
    return parts;
}

std::vector<unsigned char> version_resource(const version_texts &texts) {
    bytes fixed;
    auto high_low = [&](const std::array<std::uint16_t, 4> &n) {
        append32(fixed, static_cast<std::uint32_t>(n[0]) << 16 | n[1]);
        append32(fixed, static_cast<std::uint32_t>(n[2]) << 16 | n[3]);
    };
    append32(fixed, 0xFEEF04BD);  // signature
    append32(fixed, 0x00010000);  // structure version
    high_low(texts.file_numbers);
    high_low(texts.product_numbers);
    append32(fixed, 0x3F);     // flags mask
    append32(fixed, 0);        // flags
    append32(fixed, 0x40004);  // Windows NT, 32-bit API
    append32(fixed, 1);        // an application
    append32(fixed, 0);        // subtype
    append32(fixed, 0);        // date, high
    append32(fixed, 0);        // date, low

    std::vector<bytes> strings;
    // Every length in the resource is a 16-bit byte count, and the string table holds all the texts.
    std::size_t table_bytes = 0;
    for (const auto &[key, value] : texts.strings) table_bytes += 6 + 2 * (key.size() + 1) + 2 * (value.size() + 1) + 8;
    if (table_bytes > version_text_limit) {
        const auto longest = std::max_element(texts.strings.begin(), texts.strings.end(),
                                              [](const auto &a, const auto &b) { return a.second.size() < b.second.size(); });
        throw failure(exit_usage, "the version texts are too long for the version resource (" +
                                      std::to_string(longest->second.size()) + " characters in " +
                                      utf16_to_utf8(longest->first) + "; all texts together must stay below about " +
                                      std::to_string(version_text_limit / 2 / 1000 * 1000) + " characters)");
    }
    for (const auto &[key, value] : texts.strings) {
        bytes text;
        append_text(text, value);
        strings.push_back(version_node(key, text, static_cast<std::uint16_t>(value.size() + 1), true, {}));
    }
    bytes table = version_node(u"040904b0", {}, 0, true, strings);
    bytes string_info = version_node(u"StringFileInfo", {}, 0, true, {table});
    bytes translation = {0x09, 0x04, 0xB0, 0x04};  // US English, Unicode
    bytes var = version_node(u"Translation", translation, 4, false, {});
    bytes var_info = version_node(u"VarFileInfo", {}, 0, true, {var});
    return version_node(u"VS_VERSION_INFO", fixed, static_cast<std::uint16_t>(fixed.size()), false, {string_info, var_info});
}

std::vector<unsigned char> resource_section(std::vector<resource_entry> entries, std::uint32_t rva) {
    std::sort(entries.begin(), entries.end(), [](const resource_entry &a, const resource_entry &b) {
        return a.type != b.type ? a.type < b.type : a.id < b.id;
    });
    std::map<std::uint16_t, std::vector<const resource_entry *>> by_type;
    for (const resource_entry &e : entries) by_type[e.type].push_back(&e);

    constexpr std::uint32_t directory = 16, entry = 8, subdirectory = 0x80000000, us_english = 0x409;
    // Sizes of the three directory levels, then the data entries, then the data.
    std::uint32_t types_size = directory + entry * static_cast<std::uint32_t>(by_type.size());
    std::uint32_t names_size = 0;
    for (const auto &[type, list] : by_type) names_size += directory + entry * static_cast<std::uint32_t>(list.size());
    std::uint32_t languages_size = static_cast<std::uint32_t>(entries.size()) * (directory + entry);
    std::uint32_t data_entries = types_size + names_size + languages_size;
    std::uint32_t data_start = data_entries + 16 * static_cast<std::uint32_t>(entries.size());

    bytes out(data_start, 0);
    auto write_directory = [&](std::uint32_t at, std::size_t ids) { put16(out, at + 14, static_cast<std::uint16_t>(ids)); };
    write_directory(0, by_type.size());
    std::uint32_t name_at = types_size, language_at = types_size + names_size, data_entry_at = data_entries;
    std::size_t type_index = 0;
    for (const auto &[type, list] : by_type) {
        put32(out, directory + entry * type_index, type);
        put32(out, directory + entry * type_index + 4, subdirectory | name_at);
        write_directory(name_at, list.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            put32(out, name_at + directory + entry * i, list[i]->id);
            put32(out, name_at + directory + entry * i + 4, subdirectory | language_at);
            write_directory(language_at, 1);
            put32(out, language_at + directory, us_english);
            put32(out, language_at + directory + 4, data_entry_at);
            language_at += directory + entry;

            pad_to(out, 8);
            put32(out, data_entry_at, rva + static_cast<std::uint32_t>(out.size()));
            put32(out, data_entry_at + 4, static_cast<std::uint32_t>(list[i]->data.size()));
            data_entry_at += 16;
            out.insert(out.end(), list[i]->data.begin(), list[i]->data.end());
        }
        name_at += directory + entry * static_cast<std::uint32_t>(list.size());
        ++type_index;
    }
    return out;
}

std::vector<unsigned char> build_block_front(const std::array<std::u16string, 6> &texts, std::uint64_t payload_size) {
    static_assert(build_text_count == 6);
    bytes out(build_block_header_size, 0);
    std::memcpy(out.data(), build_block_magic, build_block_magic_size);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        put32(out, build_block_texts_offset + 8 * i, static_cast<std::uint32_t>(out.size()));
        put32(out, build_block_texts_offset + 8 * i + 4, static_cast<std::uint32_t>(texts[i].size()));
        append_text(out, texts[i]);
    }
    pad_to(out, 16);
    put64(out, build_block_payload_offset, out.size());
    put64(out, build_block_payload_offset + 8, payload_size);
    return out;
}

void write_launcher_image(const fs::path &kit_image, const std::vector<resource_entry> &resources,
                          std::span<const unsigned char> block_front, const fs::path &payload, const fs::path &output,
                          const fs::path &shown_output) {
    auto unusable = [&](const std::string &why) {
        return failure(exit_kit, "the kit's launcher image '" + platform::display(kit_image) + "' cannot be used: " + why);
    };
    bytes image;
    {
        std::ifstream in(kit_image, std::ios::binary);
        if (!in) throw failure(exit_io, "cannot open '" + platform::display(kit_image) + "' for reading");
        image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::optional<pe_layout> pe = read_pe(image);
    if (!pe) throw unusable("not a 64-bit Windows executable");
    if (get32(image, pe->pe + coff_symbol_table) != 0) throw unusable("it is not stripped");
    if (get32(image, pe->optional + opt_directory_count) < 3) throw unusable("it has no resource directory entry");
    if (get32(image, pe->optional + opt_resource_directory + 4) != 0) throw unusable("it already has resources");
    for (const section &s : pe->sections) {
        if (s.name == TORVEX_BUILD_SECTION_NAME) throw unusable("it already carries a build block");
    }
    std::uint32_t section_alignment = get32(image, pe->optional + opt_section_alignment);
    std::uint32_t file_alignment = get32(image, pe->optional + opt_file_alignment);
    std::uint32_t headers_size = get32(image, pe->optional + opt_headers_size);
    std::size_t table_end = pe->table + (pe->sections.size() + 2) * section_header_size;
    std::size_t new_headers = pe->table + pe->sections.size() * section_header_size;
    if (headers_size > image.size() || table_end > headers_size) throw unusable("no room for two more section headers");
    for (const section &s : pe->sections) {
        if (s.raw_size > 0 && s.raw_offset < headers_size) throw unusable("a section lies inside its headers");
    }
    if (std::any_of(image.begin() + static_cast<std::ptrdiff_t>(new_headers), image.begin() + static_cast<std::ptrdiff_t>(table_end),
                    [](unsigned char b) { return b != 0; })) {
        throw unusable("the space after its section headers is in use");
    }
    std::uint64_t next_rva = 0, next_raw = headers_size;
    for (const section &s : pe->sections) {
        next_rva = std::max<std::uint64_t>(next_rva, std::uint64_t{s.rva} + std::max(s.virtual_size, s.raw_size));
        if (s.raw_size > 0) next_raw = std::max<std::uint64_t>(next_raw, std::uint64_t{s.raw_offset} + s.raw_size);
    }
    if (next_raw != image.size()) throw unusable("it has data after its last section");

    std::uint64_t payload_size = fs::file_size(payload);
    std::uint64_t resources_rva = align_up(next_rva, section_alignment);
    bytes rsrc = resource_section(resources, static_cast<std::uint32_t>(resources_rva));
    std::uint64_t resources_raw = align_up(next_raw, file_alignment);
    std::uint64_t block_rva = align_up(resources_rva + rsrc.size(), section_alignment);
    std::uint64_t block_raw = resources_raw + align_up(rsrc.size(), file_alignment);
    std::uint64_t block_size = block_front.size() + payload_size;
    std::uint64_t image_size = align_up(block_rva + block_size, section_alignment);
    if (image_size > 0xFFFFFFFFull) {
        throw failure(exit_bad_input, "the payload (" + std::to_string(payload_size) +
                                          " bytes) is too large for one Windows executable (images stop at 4 GiB)");
    }

    auto add_section = [&](std::size_t index, const char *name, std::uint64_t size, std::uint64_t rva, std::uint64_t raw) {
        std::size_t at = pe->table + index * section_header_size;
        std::fill(image.begin() + static_cast<std::ptrdiff_t>(at), image.begin() + static_cast<std::ptrdiff_t>(at + section_header_size), 0);
        std::memcpy(image.data() + at, name, std::strlen(name));
        put32(image, at + 8, static_cast<std::uint32_t>(size));
        put32(image, at + 12, static_cast<std::uint32_t>(rva));
        put32(image, at + 16, static_cast<std::uint32_t>(align_up(size, file_alignment)));
        put32(image, at + 20, static_cast<std::uint32_t>(raw));
        put32(image, at + 36, initialized_read_only);
    };
    std::size_t count = pe->sections.size();
    add_section(count, ".rsrc", rsrc.size(), resources_rva, resources_raw);
    add_section(count + 1, TORVEX_BUILD_SECTION_NAME, block_size, block_rva, block_raw);
    put16(image, pe->pe + coff_sections, static_cast<std::uint16_t>(count + 2));
    std::uint64_t initialized = get32(image, pe->optional + opt_initialized_data) + align_up(rsrc.size(), file_alignment) +
                                align_up(block_size, file_alignment);
    put32(image, pe->optional + opt_initialized_data, static_cast<std::uint32_t>(std::min<std::uint64_t>(initialized, 0xFFFFFFFF)));
    put32(image, pe->optional + opt_image_size, static_cast<std::uint32_t>(image_size));
    put32(image, pe->optional + opt_resource_directory, static_cast<std::uint32_t>(resources_rva));
    put32(image, pe->optional + opt_resource_directory + 4, static_cast<std::uint32_t>(rsrc.size()));
    put32(image, pe->optional + opt_checksum, 0);

    std::ifstream in(payload, std::ios::binary);
    if (!in) throw failure(exit_io, "cannot open '" + platform::display(payload) + "' for reading");
    image_writer out(output, shown_output);
    out.write(image);
    out.zeros_to(resources_raw);
    out.write(rsrc);
    out.zeros_to(block_raw);
    out.write(block_front);
    bytes chunk(1 << 20);
    std::uint64_t left = payload_size;
    while (left > 0) {
        auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        if (!in.read(reinterpret_cast<char *>(chunk.data()), static_cast<std::streamsize>(piece))) {
            throw failure(exit_io, "cannot read '" + platform::display(payload) + "'");
        }
        out.write(std::span(chunk).first(piece));
        left -= piece;
    }
    out.zeros_to(block_raw + align_up(block_size, file_alignment));
    out.finish(pe->optional + opt_checksum);
}

std::optional<std::span<const unsigned char>> launcher_payload(std::span<const unsigned char> image) {
    std::optional<pe_layout> pe = read_pe(image);
    if (!pe) return std::nullopt;
    for (const section &s : pe->sections) {
        if (s.name != TORVEX_BUILD_SECTION_NAME) continue;
        std::uint64_t size = std::min(s.virtual_size, s.raw_size);
        if (s.raw_offset > image.size() || size > image.size() - s.raw_offset || size < build_block_header_size) return std::nullopt;
        std::span<const unsigned char> block = image.subspan(s.raw_offset, static_cast<std::size_t>(size));
        if (std::memcmp(block.data(), build_block_magic, build_block_magic_size) != 0) return std::nullopt;
        std::uint64_t offset = get64(block, build_block_payload_offset);
        std::uint64_t length = get64(block, build_block_payload_offset + 8);
        if (offset > block.size() || length > block.size() - offset) return std::nullopt;
        return block.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    }
    return std::nullopt;
}

}  // namespace torvex
