// Payload blocks built in the tests: records, a frame of raw blocks around them, fill and count.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <zlib.h>

inline uint32_t content_checksum(const std::string &content) {
    uLong crc = crc32(0L, reinterpret_cast<const Bytef *>(content.data()), static_cast<uInt>(content.size()));
    return crc == 0 ? 1 : static_cast<uint32_t>(crc);
}

// One record; the stored checksum is the content's unless given.
inline std::string record_bytes(const std::wstring &name, const std::string &content, int64_t checksum = -1) {
    std::string out;
    for (wchar_t unit : name) {
        out.push_back(static_cast<char>(unit & 0xFF));
        out.push_back(static_cast<char>(unit >> 8));
    }
    out.append(2, '\0');
    uint64_t size = content.size();
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(size >> (8 * i)));
    uint32_t stored = checksum < 0 ? content_checksum(content) : static_cast<uint32_t>(checksum);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(stored >> (8 * i)));
    return out + content;
}

inline std::string end_mark() { return std::string(2, '\0'); }

// The record stream as a block: one frame of raw blocks (128 KiB window), fill and count.
inline std::vector<unsigned char> block_of_stream(const std::string &stream) {
    std::vector<unsigned char> block = {0x56, 0x51, 0x5A, 0x28, 0xB5, 0x2F, 0xFD, 0x00, 7 << 3};
    size_t offset = 0;
    do {
        size_t piece = std::min<size_t>(0x20000, stream.size() - offset);
        bool last = offset + piece >= stream.size();
        uint32_t header = (last ? 1u : 0u) | (static_cast<uint32_t>(piece) << 3);
        block.push_back(header & 0xFF);
        block.push_back((header >> 8) & 0xFF);
        block.push_back((header >> 16) & 0xFF);
        block.insert(block.end(), stream.begin() + offset, stream.begin() + offset + piece);
        offset += piece;
    } while (offset < stream.size());
    while (block.size() % 8 != 0) block.push_back(0);
    uint64_t count = block.size();
    for (int i = 0; i < 8; ++i) block.push_back(static_cast<unsigned char>(count >> (8 * i)));
    return block;
}
