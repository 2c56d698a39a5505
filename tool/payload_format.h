// The payload block: "VQZ", one zstd frame holding the record stream, zero fill to a multiple of 8,
// and the 64-bit count of the bytes in front of it. Each record: a UTF-16LE name ended by a 0 unit,
// a 64-bit size, a 32-bit checksum (CRC-32, 0 stored as 1) and the content. An empty name ends it.
#pragma once

#include "../format/onefile_format.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace torvex {

inline constexpr int max_window_log = 27;  // the launcher's decoder refuses larger windows
// The packer's default ceiling. Measured on the benchmark app (136 MB): 2^23 instead of 2^27 costs
// 0.4 % in size at level 19 and saves the launcher 120 MiB of decoder memory.
inline constexpr int default_window_log = 23;

struct record {
    std::u16string name;
    std::uint64_t size = 0;
    std::uint32_t checksum = 0;
};

// Where the parts of a block lie, and whether its trailer is as a packer must write it.
struct block_layout {
    std::size_t frame_size = 0;
    std::size_t fill = 0;
    std::uint64_t count = 0;
    bool trailer_ok = false;  // zero fill of the right length and a count that matches
};

// The payload magic as text, for messages.
std::string magic_text();
// The zero bytes that follow `bytes` bytes of magic and frame, up to the fill boundary.
std::size_t fill_after(std::size_t bytes);

// Throws failure(exit_bad_input) when the magic or the frame cannot be found.
block_layout inspect_block(std::span<const unsigned char> block);

// Finds a payload block inside a launcher image; the whole data when it is a block itself.
std::span<const unsigned char> locate_block(std::span<const unsigned char> data);

// Reads the record stream of a block. For each record, on_record gets the record and then its
// content in pieces through on_content (pieces may be empty for an empty entry). Throws
// failure(exit_bad_input) on a stream that cannot be decoded or ends early.
void read_records(std::span<const unsigned char> block, const std::function<void(const record &)> &on_record,
                  const std::function<void(const record &, std::span<const unsigned char>)> &on_content);

// The first record of a block (the program the launcher starts) and up to `limit` bytes of the start
// of its content, decoding no more of the stream than that; nothing when the stream holds no record.
// Throws failure(exit_bad_input) as read_records does.
std::optional<std::pair<record, std::vector<unsigned char>>> first_record_head(std::span<const unsigned char> block,
                                                                                std::size_t limit);

// What checking a whole block found: the records read, and the first problem, if any (a record whose
// content does not match its checksum, a stream that cannot be decoded, a wrong fill or count).
struct verify_result {
    std::size_t records = 0;
    std::optional<std::string> problem;
};
// Throws failure(exit_bad_input) only when the block has no magic or no frame at all.
verify_result verify_block(std::span<const unsigned char> block);

}  // namespace torvex
