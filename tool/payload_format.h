// The payload block: "VQZ", one zstd frame holding the record stream, zero fill to a multiple of 8,
// and the 64-bit count of the bytes in front of it. Each record: a UTF-16LE name ended by a 0 unit,
// a 64-bit size, a 32-bit checksum (CRC-32, 0 stored as 1) and the content. An empty name ends it.
#pragma once

#include "../format/onefile_format.h"

#include <chrono>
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

// How far a decoding has come: bytes of the frame taken in, of the frame in all, and bytes put out.
// Reported to a progress callback while a block is decoded; the callback may throw to stop it.
struct decode_progress {
    std::uint64_t consumed = 0, frame_size = 0, produced = 0;
};
using progress_callback = std::function<void(const decode_progress &)>;

// A line on standard error, when it is a terminal, for a decoding that takes long ("verifying",
// "listing"): how much of the frame is read and how much it gave. It shows only after half a second,
// so a quick command prints nothing, and it ends with its last state when this object goes.
class decode_progress_line {
public:
    explicit decode_progress_line(std::string what, bool wanted = true);
    ~decode_progress_line();
    decode_progress_line(const decode_progress_line &) = delete;
    decode_progress_line &operator=(const decode_progress_line &) = delete;
    progress_callback callback();
    // Blanks the line, for a line of output on the same terminal; the next update draws it again.
    void clear();

private:
    void show(const decode_progress &p);
    std::string what_;
    bool enabled_, shown_ = false, on_screen_ = false;
    std::size_t width_ = 0;
    decode_progress last_;
    std::chrono::steady_clock::time_point start_, shown_at_{};
};

// Throws failure(exit_bad_input) when the magic or the frame cannot be found, or the frame is of a
// kind the launcher does not decode (the zstd formats before v0.8).
block_layout inspect_block(std::span<const unsigned char> block);

// Finds a payload block inside a launcher image (through its build block); a file that starts with
// the magic is a block of its own, to its last byte (what build --payload-block embeds); in any other
// file the first place that holds a whole block: magic, frame, fill and a count that matches. The search is linear in the file's size, whatever the file holds. Throws
// failure(exit_bad_input) when there is none.
std::span<const unsigned char> locate_block(std::span<const unsigned char> data);

// Reads the record stream of a block. For each record, on_record gets the record and then its
// content in pieces through on_content (pieces may be empty for an empty entry). Throws
// failure(exit_bad_input) on a stream that cannot be decoded or ends early.
void read_records(std::span<const unsigned char> block, const std::function<void(const record &)> &on_record,
                  const std::function<void(const record &, std::span<const unsigned char>)> &on_content,
                  const progress_callback &progress = {});

// The first record of a block (the program the launcher starts) and up to `limit` bytes of the start
// of its content, decoding no more of the stream than that; nothing when the stream holds no record.
// Throws failure(exit_bad_input) as read_records does.
std::optional<std::pair<record, std::vector<unsigned char>>> first_record_head(std::span<const unsigned char> block,
                                                                                std::size_t limit);

// What checking a whole block as the launcher unpacks it found: the records read, how many of them
// carry a checksum (and were compared with it), the longest name, and the first problem, if any: a
// frame that does not decode to its end or needs a larger window than the launcher's, a stream that
// ends early or runs on after its end mark, a name the launcher refuses, a record whose content does
// not match its checksum, a wrong fill or count.
struct verify_result {
    std::size_t records = 0;
    std::size_t checked = 0;
    std::size_t longest_name = 0;  // in UTF-16 units
    std::optional<std::string> problem;
};
// Throws failure(exit_bad_input) only when the block has no magic or no frame at all. `each` sees
// every record as it is read.
verify_result verify_block(std::span<const unsigned char> block, const progress_callback &progress = {},
                           const std::function<void(const record &)> &each = {});

// What `verify` says of a block found sound: every checksum matched, or how many records carried none.
std::string verified_summary(const verify_result &result);

}  // namespace torvex
