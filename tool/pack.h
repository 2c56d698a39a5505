// Packing an application directory into a payload block.
#pragma once

#include "exclude.h"
#include "files.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace torvex {

struct entry {
    std::filesystem::path source;
    std::u16string name;  // relative, backslash-separated
    std::uint64_t size = 0;
    std::pair<std::uint64_t, std::uint64_t> identity{};  // the file's, the same for each of its names
};

struct pack_options {
    std::filesystem::path app_dir;
    std::string main;      // relative to app_dir, "/" or "\" as separator
    std::vector<exclude_pattern> exclude;  // what stays out of the payload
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

// A file packed under a second name: a hard link, a link, or the same content in another file. The
// launcher unpacks it once per name, so it costs its size again.
struct second_copy {
    std::u16string name;   // the later name in payload order
    std::u16string first;  // the name it repeats
    std::uint64_t size = 0;
    bool same_file = false;  // one file with two names (hard link, link), not two equal files
};

// What --exclude left out.
struct exclusions {
    std::size_t files = 0, folders = 0;
    std::uint64_t bytes = 0;  // of the files left out directly (a folder's content is not counted)
    std::vector<std::u16string> examples;  // the first few names
    std::vector<std::string> unused;       // patterns that matched nothing
};

struct pack_result {
    std::size_t files = 0;
    std::uint64_t content_bytes = 0;
    std::uint64_t block_bytes = 0;
    std::uint32_t block_crc = 0;  // CRC-32 of the whole block: with its size, the build's identity
    std::array<unsigned char, 32> block_digest{};  // SHA-256 of the whole block
    int window_log = 0;
    std::vector<std::u16string> empty_directories;  // not in the payload
    std::vector<outside_link> outside_links;
    std::vector<second_copy> copies;
    exclusions excluded;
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
    std::vector<second_copy> copies;  // ordered by name
    exclusions excluded;
};
// Files of at least this size are compared by content to find copies; smaller ones only by identity
// (reading every small file twice would cost more than the copies can).
const std::uint64_t copy_check_min_size = 64 * 1024;
app_tree collect_tree(const std::filesystem::path &app_dir, const std::string &main,
                      const std::vector<exclude_pattern> &exclude = {});
// The note that names files packed twice, with the bytes they add.
std::string copies_note(const std::vector<second_copy> &copies);
// The note that says what --exclude left out, and which patterns matched nothing.
std::string exclusions_note(const exclusions &excluded);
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
