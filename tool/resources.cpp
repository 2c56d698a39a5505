/*
 * Builds the bytes of Windows resources and lays them out as one section of an executable. An ICO
 * file becomes a list of resource entries, while the version texts become a bare block that still
 * needs an entry around it; the last function takes such entries and writes the directory tree
 * with the data behind it. All of them work on growing byte vectors through the small
 * little-endian helpers, and a length or offset is written once its target's size is known. The
 * functions share no state, and unusable input is reported by throwing a failure.
 */
#include "resources.h"

#include "../format/onefile_format.h"
#include "errors.h"
#include "names.h"

#include <algorithm>
#include <map>
#include <sstream>

namespace torvex {

namespace {
using bytes = std::vector<unsigned char>;

// Does no bounds check: the caller must already know that the bytes from `at` on lie inside the
// data.
std::uint16_t get16(std::span<const unsigned char> data, std::size_t at) { return load_le16(data.data() + at); }
std::uint32_t get32(std::span<const unsigned char> data, std::size_t at) { return load_le32(data.data() + at); }
void put16(bytes &out, std::size_t at, std::uint16_t v) { store_le16(out.data() + at, v); }
void put32(bytes &out, std::size_t at, std::uint32_t v) { store_le32(out.data() + at, v); }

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
// Rounds the size up to a multiple of `alignment`: with 4, a size of 6 becomes 8 and 8 stays 8.
// The alignment counts from the start of `out`, not from any address.
void pad_to(bytes &out, std::size_t alignment) { out.resize((out.size() + alignment - 1) / alignment * alignment, 0); }

// Room the version resource's 16-bit lengths leave for the string table, after the fixed parts.
constexpr std::size_t version_text_limit = 0xFFFF - 512;

// One node of a version resource: length, value length, type, key, value, children, each part on a
// 32-bit boundary.
bytes version_node(const std::u16string &key, const bytes &value, std::uint16_t value_length, bool text,
                   const std::vector<bytes> &children) {
    bytes node;
    // Placeholder for the node's total length, patched once the children are in.
    append16(node, 0);
    append16(node, value_length);
    append16(node, text ? 1 : 0);
    append_text(node, key);
    pad_to(node, 4);
    node.insert(node.end(), value.begin(), value.end());
    for (const bytes &child : children) {
        // Padding goes before each child, so it counts towards this node's length but not the
        // child's. Starting on a multiple of 4 also keeps the child's own inner padding valid
        // after the copy.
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
    // The size test must come first, since it keeps the two reads inside the data.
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
        // The offset is tested before the subtraction, which therefore can't wrap; adding offset
        // and size instead could overflow 32 bits.
        if (size == 0 || offset > ico.size() || size > ico.size() - offset) {
            throw refuse("image " + std::to_string(i + 1) + " lies outside the file");
        }
        auto id = static_cast<std::uint16_t>(i + 1);
        out.push_back({rt_icon, id, bytes(ico.begin() + offset, ico.begin() + offset + size)});
        // The group entry is the file's directory entry with the resource id in place of the offset.
        group.insert(group.end(), ico.begin() + static_cast<std::ptrdiff_t>(at), ico.begin() + static_cast<std::ptrdiff_t>(at + 12));
        // Twelve copied bytes and this 2-byte id make a 14-byte group entry, against 16 bytes in
        // the file, where the offset takes four.
        append16(group, id);
    }
    out.push_back({rt_group_icon, 1, group});
    return out;
}

// Each part is read up to its first non-digit, so "1.3rc2" gives {1, 3, 0, 0}; anything after a
// fourth part is ignored.
std::array<std::uint16_t, 4> version_numbers(const std::string &version) {
    std::array<std::uint16_t, 4> parts{0, 0, 0, 0};
    std::stringstream in(version);
    std::string part;
    for (std::size_t i = 0; i < 4 && std::getline(in, part, '.'); ++i) {
        unsigned long value = 0;
        for (std::size_t k = 0; k < part.size() && part[k] >= '0' && part[k] <= '9'; ++k) {
            // Clamping at every digit, not once at the end, keeps the product small however many
            // digits follow: "70000" reaches 7000, then stops at 65535.
            value = std::min(65535ul, value * 10 + static_cast<unsigned long>(part[k] - '0'));
        }
        parts[i] = static_cast<std::uint16_t>(value);
    }
    return parts;
}

std::vector<unsigned char> version_resource(const version_texts &texts) {
    bytes fixed;
    auto high_low = [&](const std::array<std::uint16_t, 4> &n) {
        // Two numbers share one 32-bit value, the first in the high half: {1, 3, 0, 0} is written
        // as 0x00010003 and 0.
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
        // The list can't be empty here, because the sum has passed the limit, so the result can be
        // dereferenced.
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
    // The key spells language 0409 and code page 04b0 in hex, the same pair that `translation`
    // holds as little-endian bytes; change both together.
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
    // The map holds pointers into `entries`, which must not be changed or reordered from here on.
    // Types come out ascending and ids stay sorted within each, as the resource format requires.
    std::map<std::uint16_t, std::vector<const resource_entry *>> by_type;
    for (const resource_entry &e : entries) by_type[e.type].push_back(&e);

    // The high bit of an entry's offset marks it as leading to another directory rather than to a
    // data entry.
    constexpr std::uint32_t directory = 16, entry = 8, subdirectory = 0x80000000, us_english = 0x409;
    // Sizes of the three directory levels, then the data entries, then the data.
    std::uint32_t types_size = directory + entry * static_cast<std::uint32_t>(by_type.size());
    std::uint32_t names_size = 0;
    for (const auto &[type, list] : by_type) names_size += directory + entry * static_cast<std::uint32_t>(list.size());
    std::uint32_t languages_size = static_cast<std::uint32_t>(entries.size()) * (directory + entry);
    std::uint32_t data_entries = types_size + names_size + languages_size;
    // Three entries of three different types give 40 + 72 + 72 = 184 bytes of directories and 48
    // of data entries, so data starts at 232.
    std::uint32_t data_start = data_entries + 16 * static_cast<std::uint32_t>(entries.size());

    bytes out(data_start, 0);
    // Sets only the count of id entries; the other header fields, including the count of named
    // entries, keep the zeros `out` was filled with.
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

            // Must precede the next line, which takes the current end of `out` as the data's
            // position.
            pad_to(out, 8);
            // Tree offsets count from the section's start, but a data entry holds an RVA: data at
            // 232 in a section at 0x5000 gets 0x50E8.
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

}  // namespace torvex
