// Payload blocks for the launcher's tests, in the strings the tests join with +: the builder shared
// with the tool's tests (tests/shared/block_builder.h), over std::string.
#pragma once

#include "../shared/block_builder.h"

#include <stdint.h>

#include <string>
#include <vector>

inline uint32_t content_checksum(const std::string &content) { return block_builder::content_checksum(content); }

inline std::string as_text(const block_builder::bytes &data) { return std::string(data.begin(), data.end()); }

// One record; the stored checksum is the content's unless given.
inline std::string record_bytes(const std::wstring &name, const std::string &content, int64_t checksum = -1) {
    return as_text(block_builder::record_bytes(name, content, checksum));
}

inline std::string end_mark() { return as_text(block_builder::end_mark); }

// The record stream as a block: one frame of raw blocks (128 KiB window), fill and count.
inline std::vector<unsigned char> block_of_stream(const std::string &stream) {
    return block_builder::block_around(block_builder::raw_frame(block_builder::bytes(stream.begin(), stream.end())));
}
