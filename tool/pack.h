// Packing an application directory into a payload block.
#pragma once

#include "files.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace torvex {

struct entry {
    std::filesystem::path source;
    std::u16string name;  // relative, backslash-separated
    std::uint64_t size = 0;
};

struct pack_options {
    std::filesystem::path app_dir;
    std::string main;      // relative to app_dir, "/" or "\" as separator
    int level = 9;
    int threads = 0;       // 0: one per processor
    int window_log = 0;    // 0: as large as the payload needs, at most 2^23
    bool progress = true;  // shown only on a terminal
    // When the block would pass this many bytes, packing stops at once with this message (exit code 3).
    std::uint64_t max_block_bytes = 0;  // 0: no limit
    std::string too_big_message;
};

// A link in the application directory whose destination lies outside it: packed as a copy of what
// it leads to, which the user may not have meant.
struct outside_link {
    std::u16string name;                  // in the payload
    std::filesystem::path destination;    // where it leads, every link resolved
};

struct pack_result {
    std::size_t files = 0;
    std::uint64_t content_bytes = 0;
    std::uint64_t block_bytes = 0;
    std::uint32_t block_crc = 0;  // CRC-32 of the whole block: with its size, the build's identity
    int window_log = 0;
    std::vector<std::u16string> empty_directories;  // not in the payload
    std::vector<outside_link> outside_links;
};

// The entries of the tree in payload order: the main executable first, the rest ordered by name.
// Throws failure(exit_bad_input) for anything the launcher or Windows could not hold.
std::vector<entry> collect_entries(const std::filesystem::path &app_dir, const std::string &main);

// The same, with the directories that hold nothing at all: the payload has records for files only,
// so these are not unpacked (the tools say so).
struct app_tree {
    std::vector<entry> entries;
    std::vector<std::u16string> empty_directories;
    std::vector<outside_link> outside_links;  // ordered by name
    std::size_t longest_name = 0;  // in UTF-16 units
};
app_tree collect_tree(const std::filesystem::path &app_dir, const std::string &main);
// The note that tells which empty directories the payload leaves out.
std::string empty_directories_note(const std::vector<std::u16string> &empty);
// The note that names the links leading outside the application directory (a few, then the count).
std::string outside_links_note(const std::vector<outside_link> &links);

// The smallest window that covers a record stream of this many bytes, up to the default ceiling.
int window_log_for(std::uint64_t stream_bytes);

// The most bytes a block of this tree can take (the compressor's output when nothing compresses, with
// room to spare): what decides early whether a launcher's image can hold it.
std::uint64_t block_bound(const app_tree &tree);

// Packs the tree into a block file; `tree`, when given, is the one collect_tree returned for these
// options.
pack_result pack_app(const pack_options &options, const std::filesystem::path &output, const app_tree *tree = nullptr);
// The same, handing the block's bytes to `sink` as they are made (a launcher being written).
pack_result pack_app(const pack_options &options, block_sink &sink, const app_tree *tree = nullptr);

}  // namespace torvex
