// Payload blocks built byte by byte for the tests of both sides: records, zstd frames of raw blocks,
// and the block around a frame (magic, fill, count). The layout is written out here rather than taken
// from the format header or either side's code, so that a fault there shows as a block one side
// cannot read instead of being built into the fixtures too.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

namespace block_builder {
using bytes = std::vector<unsigned char>;

inline void append(bytes &out, const bytes &more) { out.insert(out.end(), more.begin(), more.end()); }
inline void append_text(bytes &out, std::string_view more) { out.insert(out.end(), more.begin(), more.end()); }
inline void append_le(bytes &out, uint64_t value, int size) {
    for (int i = 0; i < size; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// A record's stored checksum: the CRC-32 of its content, with 0 (which means "none") taken by 1.
inline uint32_t content_checksum(std::string_view content) {
    uLong crc = crc32(0L, reinterpret_cast<const Bytef *>(content.data()), static_cast<uInt>(content.size()));
    return crc == 0 ? 1 : static_cast<uint32_t>(crc);
}

// One record: the name in UTF-16 units and its 0 unit, the 64-bit size, the stored checksum (the
// content's own unless one is given, 0 to 0xFFFFFFFF), the content.
template <class Unit>
bytes record_of_units(std::basic_string_view<Unit> name, std::string_view content, int64_t checksum) {
    bytes out;
    for (Unit unit : name) append_le(out, static_cast<uint16_t>(unit), 2);
    append_le(out, 0, 2);
    append_le(out, content.size(), 8);
    append_le(out, checksum >= 0 ? static_cast<uint32_t>(checksum) : content_checksum(content), 4);
    append_text(out, content);
    return out;
}
inline bytes record_bytes(std::u16string_view name, std::string_view content, int64_t checksum = -1) {
    return record_of_units(name, content, checksum);
}
// A wstring holds UTF-16 on Windows, where the launcher's tests build their records.
inline bytes record_bytes(std::wstring_view name, std::string_view content, int64_t checksum = -1) {
    return record_of_units(name, content, checksum);
}

// The end of the record stream: an empty name.
inline const bytes end_mark = {0, 0};

inline bytes stream_of(std::initializer_list<bytes> records, bool with_end = true) {
    bytes out;
    for (const bytes &r : records) append(out, r);
    if (with_end) append(out, end_mark);
    return out;
}

// A zstd frame header without content size, checksum or dictionary, declaring a window of 2^log.
inline bytes frame_header(int window_log = 17) {
    return {0x28, 0xB5, 0x2F, 0xFD, 0x00, static_cast<unsigned char>((window_log - 10) << 3)};
}

// A block header: last flag, type (0 raw, 1 repeated byte) and size, in 3 bytes.
inline void add_block_header(bytes &frame, bool last, int type, size_t size) {
    append_le(frame, (last ? 1u : 0u) | (static_cast<uint32_t>(type) << 1) | (static_cast<uint32_t>(size) << 3), 3);
}

// The stream in one frame of raw blocks of at most 128 KiB, so that any header can be written.
inline bytes raw_frame(const bytes &stream, int window_log = 17) {
    bytes out = frame_header(window_log);
    size_t at = 0;
    do {
        size_t piece = std::min<size_t>(stream.size() - at, 0x20000);
        add_block_header(out, at + piece == stream.size(), 0, piece);
        out.insert(out.end(), stream.begin() + static_cast<ptrdiff_t>(at), stream.begin() + static_cast<ptrdiff_t>(at + piece));
        at += piece;
    } while (at < stream.size());
    return out;
}

// The block around a frame: the magic "VQZ", the frame, zero fill to a multiple of 8, and the 64-bit
// count of the bytes before the count.
inline bytes block_around(const bytes &frame) {
    bytes out;
    out.reserve(3 + frame.size() + 7 + 8);  // (reserved first: GCC 12 misjudges an insert into 3 bytes)
    for (unsigned char c : {'V', 'Q', 'Z'}) out.push_back(c);
    append(out, frame);
    while (out.size() % 8 != 0) out.push_back(0);
    append_le(out, out.size(), 8);
    return out;
}
}  // namespace block_builder
