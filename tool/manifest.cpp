#include "manifest.h"

#include "../format/onefile_format.h"
#include "errors.h"

#include <algorithm>
#include <cstring>

namespace torvex {

const char *execution_level_name(execution_level level) {
    switch (level) {
        case execution_level::highest_available: return "highestAvailable";
        case execution_level::require_administrator: return "requireAdministrator";
        case execution_level::as_invoker: break;
    }
    return "asInvoker";
}

std::optional<execution_level> execution_level_named(const std::string &name) {
    for (execution_level level : {execution_level::as_invoker, execution_level::highest_available,
                                  execution_level::require_administrator}) {
        if (name == execution_level_name(level)) return level;
    }
    return std::nullopt;
}

namespace {
// The file range of `size` bytes at `rva`, when one section holds it whole.
std::optional<std::span<const unsigned char>> at_rva(std::span<const unsigned char> image, std::size_t table,
                                                    std::size_t sections, std::uint64_t rva, std::uint64_t size) {
    for (std::size_t i = 0; i < sections; ++i) {
        std::size_t header = table + 40 * i;
        if (header + 40 > image.size()) return std::nullopt;
        std::uint64_t virtual_size = load_le32(image.data() + header + 8), start = load_le32(image.data() + header + 12);
        std::uint64_t raw_size = load_le32(image.data() + header + 16), raw_offset = load_le32(image.data() + header + 20);
        std::uint64_t mapped = std::min(virtual_size == 0 ? raw_size : virtual_size, raw_size);
        if (rva < start || rva - start >= mapped || size > mapped - (rva - start)) continue;
        std::uint64_t offset = raw_offset + (rva - start);
        if (offset > image.size() || size > image.size() - offset) return std::nullopt;
        return image.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
    }
    return std::nullopt;
}
}  // namespace

std::optional<std::span<const unsigned char>> pe_resource(std::span<const unsigned char> image, std::uint32_t type,
                                                           std::uint32_t id) {
    if (image.size() < 0x40 || image[0] != 'M' || image[1] != 'Z') return std::nullopt;
    std::uint64_t pe = load_le32(image.data() + 0x3C);
    if (pe > image.size() || image.size() - pe < 24 + 2 || std::memcmp(image.data() + pe, "PE\0\0", 4) != 0) return std::nullopt;
    std::size_t optional = static_cast<std::size_t>(pe) + 24;
    std::size_t optional_size = load_le16(image.data() + pe + 20), sections = load_le16(image.data() + pe + 6);
    std::uint16_t magic = load_le16(image.data() + optional);
    // The data directories start at 96 in a 32-bit optional header, at 112 in a 64-bit one.
    std::size_t directories = magic == 0x10B ? 96 : magic == 0x20B ? 112 : 0;
    if (directories == 0 || optional_size < directories + 8 * 3 || image.size() - optional < optional_size) return std::nullopt;
    std::uint32_t count = load_le32(image.data() + optional + directories - 4);
    if (count < 3) return std::nullopt;
    std::uint32_t rva = load_le32(image.data() + optional + directories + 16), size = load_le32(image.data() + optional + directories + 20);
    if (rva == 0 || size < 16) return std::nullopt;
    std::optional<std::span<const unsigned char>> tree = at_rva(image, optional + optional_size, sections, rva, size);
    if (!tree) return std::nullopt;
    // The entry with `wanted` in the directory at `at` (any entry when wanted is 0): its target.
    auto find = [&](std::uint64_t at, std::uint32_t wanted) -> std::optional<std::uint32_t> {
        if (at > tree->size() || tree->size() - at < 16) return std::nullopt;
        std::uint64_t entries = std::uint64_t{load_le16(tree->data() + at + 12)} + load_le16(tree->data() + at + 14);
        for (std::uint64_t i = 0; i < entries; ++i) {
            std::uint64_t entry = at + 16 + 8 * i;
            if (entry + 8 > tree->size()) return std::nullopt;
            if (wanted == 0 || load_le32(tree->data() + entry) == wanted) return load_le32(tree->data() + entry + 4);
        }
        return std::nullopt;
    };
    std::optional<std::uint32_t> names = find(0, type);
    if (!names || !(*names & 0x80000000u)) return std::nullopt;
    std::optional<std::uint32_t> languages = find(*names & 0x7FFFFFFFu, id);
    if (!languages || !(*languages & 0x80000000u)) return std::nullopt;
    std::optional<std::uint32_t> data = find(*languages & 0x7FFFFFFFu, 0);
    if (!data || (*data & 0x80000000u) || *data > tree->size() || tree->size() - *data < 16) return std::nullopt;
    return at_rva(image, optional + optional_size, sections, load_le32(tree->data() + *data), load_le32(tree->data() + *data + 4));
}

namespace {
// The manifest as narrow text: UTF-16 (with its byte-order mark) narrowed unit by unit, which keeps
// the ASCII of element and attribute names.
std::string manifest_text(std::span<const unsigned char> manifest) {
    std::string text;
    if (manifest.size() >= 2 && manifest[0] == 0xFF && manifest[1] == 0xFE) {
        for (std::size_t i = 2; i + 1 < manifest.size(); i += 2) {
            text.push_back(manifest[i + 1] == 0 ? static_cast<char>(manifest[i]) : '?');
        }
    } else {
        text.assign(manifest.begin(), manifest.end());
    }
    return text;
}

// Where the level's value of the first requestedExecutionLevel element lies in text: offset and length.
std::optional<std::pair<std::size_t, std::size_t>> level_value(const std::string &text) {
    for (std::size_t at = text.find("requestedExecutionLevel"); at != std::string::npos;
         at = text.find("requestedExecutionLevel", at + 1)) {
        // An element, with or without a namespace prefix ("<ms_asmv2:requestedExecutionLevel"), not a
        // word in a comment or in another element's text.
        std::size_t open = text.rfind('<', at);
        if (open == std::string::npos || text.find_first_of("> \t\r\n", open) < at) continue;
        std::size_t end = text.find('>', at);
        if (end == std::string::npos) return std::nullopt;
        for (std::size_t name = text.find("level", at + 23); name != std::string::npos && name < end;
             name = text.find("level", name + 5)) {
            char before = text[name - 1];
            if (before != ' ' && before != '\t' && before != '\r' && before != '\n') continue;
            std::size_t p = name + 5;
            while (p < end && (text[p] == ' ' || text[p] == '\t' || text[p] == '\r' || text[p] == '\n')) ++p;
            if (p >= end || text[p] != '=') continue;
            ++p;
            while (p < end && (text[p] == ' ' || text[p] == '\t' || text[p] == '\r' || text[p] == '\n')) ++p;
            if (p >= end || (text[p] != '"' && text[p] != '\'')) return std::nullopt;
            std::size_t close = text.find(text[p], p + 1);
            if (close == std::string::npos || close > end) return std::nullopt;
            return std::pair{p + 1, close - p - 1};
        }
        return std::nullopt;
    }
    return std::nullopt;
}
}  // namespace

std::optional<execution_level> requested_execution_level(std::span<const unsigned char> manifest) {
    std::string text = manifest_text(manifest);
    std::optional<std::pair<std::size_t, std::size_t>> value = level_value(text);
    if (!value) return std::nullopt;
    return execution_level_named(text.substr(value->first, value->second));
}

std::vector<unsigned char> manifest_with_level(std::vector<unsigned char> manifest, execution_level level) {
    std::string text(manifest.begin(), manifest.end());
    std::optional<std::pair<std::size_t, std::size_t>> value = level_value(text);
    if (!value) throw failure(exit_kit, "the kit's manifest has no requestedExecutionLevel to set");
    text.replace(value->first, value->second, execution_level_name(level));
    return std::vector<unsigned char>(text.begin(), text.end());
}

}  // namespace torvex
