// The contract between `torvex` and the launcher: the payload block, the record stream, the build
// block, the splash resource and the names of the target template's placeholders. Both sides include
// this header, so a field or a placeholder is added here once and both follow. Plain constants and
// byte helpers only: the launcher is built without exceptions or the standard library's containers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "upper_case_table.h"

// ---- Little-endian fields -------------------------------------------------------------------------
inline uint16_t load_le16(const unsigned char *at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }
inline uint32_t load_le32(const unsigned char *at) {
    return static_cast<uint32_t>(load_le16(at)) | static_cast<uint32_t>(load_le16(at + 2)) << 16;
}
inline uint64_t load_le64(const unsigned char *at) {
    return static_cast<uint64_t>(load_le32(at)) | static_cast<uint64_t>(load_le32(at + 4)) << 32;
}
inline void store_le16(unsigned char *at, uint16_t value) {
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
}
inline void store_le32(unsigned char *at, uint32_t value) {
    store_le16(at, static_cast<uint16_t>(value));
    store_le16(at + 2, static_cast<uint16_t>(value >> 16));
}
inline void store_le64(unsigned char *at, uint64_t value) {
    store_le32(at, static_cast<uint32_t>(value));
    store_le32(at + 4, static_cast<uint32_t>(value >> 32));
}

// ---- Payload block --------------------------------------------------------------------------------
// The magic "VQZ"; one zstd frame holding the record stream; zero bytes up to the next multiple of
// payload_fill_multiple; a 64-bit count of the bytes before it. The launcher reads only the magic and
// the frame.
inline constexpr size_t payload_magic_size = 3;
inline constexpr unsigned char payload_magic[payload_magic_size] = {'V', 'Q', 'Z'};
inline constexpr size_t payload_fill_multiple = 8;
inline constexpr size_t payload_count_size = 8;

// ---- Record stream --------------------------------------------------------------------------------
// Each record: the name (UTF-16LE, parts separated by backslashes, ended by a 0 unit), the content
// size, the checksum, the content. An empty name (a lone 0 unit) ends the stream.
inline constexpr size_t record_size_field = 8;      // u64, little-endian
inline constexpr size_t record_checksum_field = 4;  // u32, little-endian
inline constexpr size_t entry_name_max_units = 1023;
// The longest full path the launcher handles (target directory, backslash, name), in UTF-16 units.
inline constexpr size_t path_max_units = 4095;
// The checksum of content is its CRC-32 (zlib's) with 0 stored as 1, so that a stored 0 can mean
// "this record carries no checksum": its file is never created, and an existing one is rewritten.
inline constexpr uint32_t no_stored_checksum = 0;
inline constexpr uint32_t checksum_of_content(uint32_t crc) { return crc == 0 ? 1 : crc; }

// The most units one part of a name (a file or folder name) may have: what Windows' file systems hold.
inline constexpr size_t entry_part_max_units = 255;

// Whether one part of a name, upper-cased by ASCII, with the spaces before its first dot dropped, is a
// device name: "nul.txt" and "COM1 .log" open the device, not a file. Superscript digits 1 to 3 name
// the same ports as 1 to 3.
template <typename Unit>
inline bool record_part_is_device(const Unit *part, size_t length) {
    size_t stem = 0;
    while (stem < length && static_cast<uint32_t>(part[stem]) != '.') ++stem;
    while (stem > 0 && static_cast<uint32_t>(part[stem - 1]) == ' ') --stem;
    char upper[8];
    if (stem < 3 || stem > 7) return false;
    for (size_t i = 0; i < stem; ++i) {
        uint32_t c = static_cast<uint32_t>(part[i]);
        if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
        if (c == 0xB9 || c == 0xB2 || c == 0xB3) c = '1';  // the port number, in superscript
        else if (c > 0x7F) return false;
        upper[i] = static_cast<char>(c);
    }
    static const char *const plain[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char *name : plain) {
        size_t i = 0;
        while (i < stem && name[i] != '\0' && name[i] == upper[i]) ++i;
        if (i == stem && name[i] == '\0') return true;
    }
    if (stem != 4) return false;
    bool port = (upper[0] == 'C' && upper[1] == 'O' && upper[2] == 'M') || (upper[0] == 'L' && upper[1] == 'P' && upper[2] == 'T');
    uint32_t digit = static_cast<uint32_t>(part[3]);
    return port && ((digit >= '1' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3);
}

// A name a record may carry: relative and below the target directory, parts separated by
// backslashes alone (a forward slash is a character Windows reserves), with no empty part and none
// that Windows would open as another name than the one written: none that ends in a dot or a space
// (Windows drops them, so "a." is "a" and "..." is ".."), none that is a device, none longer than
// entry_part_max_units; no drive or stream designator, no control or reserved character, no unpaired
// surrogate; at most entry_name_max_units in all. The packer never writes anything else; a damaged or
// foreign block might, and the launcher refuses such a block, so torvex's verify refuses it too.
template <typename Unit>
inline bool record_name_is_sound(const Unit *name, size_t length) {
    if (length == 0 || length > entry_name_max_units) return false;
    size_t part_start = 0;
    for (size_t i = 0;; ++i) {
        uint32_t c = i < length ? static_cast<uint32_t>(name[i]) : 0;
        if (c == '\\' || i >= length) {
            size_t part_length = i - part_start;
            if (part_length == 0 || part_length > entry_part_max_units) return false;
            uint32_t last = static_cast<uint32_t>(name[i - 1]);
            if (last == '.' || last == ' ') return false;
            if (record_part_is_device(name + part_start, part_length)) return false;
            if (i >= length) return true;
            part_start = i + 1;
            continue;
        }
        if (c < 0x20 || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|') {
            return false;
        }
        if (c >= 0xD800 && c <= 0xDBFF) {
            uint32_t next = i + 1 < length ? static_cast<uint32_t>(name[i + 1]) : 0;
            if (next < 0xDC00 || next > 0xDFFF) return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
}

// Two sound names open one file exactly when they are equal once every unit is upper-cased: with the
// trailing dots and spaces and the forward slashes refused above, letter case is what is left that
// Windows does not tell apart. torvex refuses a block with such a pair; the launcher, given one
// anyway, writes it in the stream's order, its writers comparing names as the system does.
//
// Upper-cased by the system's own table (upper_case_table.h), not by Unicode's: the system keeps µ,
// ı, ſ, ς and a few more apart from Μ, I, S, Σ, so "fı.txt" beside "fI.txt" is two files. One unit at
// a time, surrogates unchanged, as the system compares names.
inline uint32_t name_unit_upper(uint32_t unit) {
    if (unit < 0x80) return unit >= 'a' && unit <= 'z' ? unit - ('a' - 'A') : unit;
    size_t low = 0, high = upper_case_pair_count;
    while (low < high) {
        size_t middle = (low + high) / 2;
        if (upper_case_pairs[middle][0] == unit) return upper_case_pairs[middle][1];
        if (upper_case_pairs[middle][0] < unit) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return unit;
}

// Whether two names (or paths) name one file as far as letter case goes.
template <typename Unit>
inline bool names_match_folded(const Unit *a, size_t a_length, const Unit *b, size_t b_length) {
    if (a_length != b_length) return false;
    for (size_t i = 0; i < a_length; ++i) {
        if (name_unit_upper(static_cast<uint16_t>(a[i])) != name_unit_upper(static_cast<uint16_t>(b[i]))) return false;
    }
    return true;
}

// The most records a sound block holds. Each costs the launcher a file and the tool a name to
// compare; a stream of more is damage or a bomb (a few kilobytes of zstd can say "empty record"
// billions of times), and both sides stop at this count instead of grinding through it.
inline constexpr uint64_t payload_records_max = 1u << 20;

// What the decoder reads the stream through, on both sides: one zstd block's worth. zstd decodes a
// frame whose whole content fits this buffer in one pass, whatever window its header declares, so the
// two sides must use the same size to agree on what decodes.
inline constexpr size_t payload_decode_buffer = 0x20000;

// Whether a record's content size could come out of what is left of the frame. A zstd block yields
// at most 128 KiB and takes at least 4 bytes of input (a repeated byte), so a record larger than that
// bound is damage: refused before its file is made, since a file made before the decoding fails
// would stay. `frame_input_left` is the frame's bytes the decoder has not taken in yet, never the
// fill and count after it, on both sides alike, so that torvex and the launcher refuse the same
// claims; `buffered` is the output decoded and not yet taken; the slack covers the input the decoder
// has taken in but not yet decoded.
inline bool record_size_is_possible(uint64_t size, uint64_t frame_input_left, uint64_t buffered) {
    const uint64_t block_output_max = 0x20000, block_input_min = 4, slack_blocks = 4;
    uint64_t blocks = frame_input_left / block_input_min + slack_blocks;
    uint64_t bound = blocks * block_output_max + buffered;
    return size <= bound;
}

// The main program (the first record) must be one the system can start from the target directory:
// its file must be created (a record without a checksum never is) and its full path must fit the
// MAX_PATH of process creation. torvex cannot know the target directory; it refuses a name that no
// target could make short enough (a drive, a one-letter folder and a backslash, 5 units, is the shortest).
inline constexpr size_t main_program_path_max_units = 259;
inline constexpr size_t main_program_name_max_units = main_program_path_max_units - 5;

// ---- Resources ------------------------------------------------------------------------------------
inline constexpr int splash_resource_id = 28;  // RCDATA: the splash PNG

// ---- Build block ----------------------------------------------------------------------------------
// A section of its own in the finished launcher. Offsets from the section's start, little-endian:
//   0   8 bytes                        magic "TVXBLK05" (or "TVXBLK04": the same without the digest)
//   8   build_text_count × {u32 offset, u32 length}   the settings texts, UTF-16LE, each followed by
//                                      a 0 unit; length in code units without the terminator
//   64  u64 offset, u64 size           the payload block
//   80  u32 launch flags               launch_* below
//   84  u32 splash time-out            milliseconds after which the splash goes down; 0: none
//   88  u32 payload CRC-32             of the whole payload block: with its size, the build's identity
//   92  u32 payload placement          payload_in_section or payload_in_overlay
//   96  u32 unpack threads             threads that write files: 0 automatic, 1 the decoding thread
//                                      alone, at most unpack_threads_max
//   100 32 bytes                       SHA-256 of the whole payload block (not in "TVXBLK04" blocks)
//   132 the texts, then (in the section) the payload block at a build_block_payload_alignment boundary
//       ("TVXBLK04": the texts at 100)
// In the section, the payload's offset counts from the section's start. In the overlay, the payload
// lies after the image, outside every section (the loader does not map it), and its offset counts
// from the start of the launcher's file: Windows' loader maps a program's whole image and refuses
// images near 2 GB, so a large payload cannot be part of it. Whoever may rename in the launcher's
// folder can put another file under its name, so a payload there is tied to the image by the digest,
// which nobody can forge as they can a CRC-32; the launcher refuses a payload after the image whose
// block carries none. A payload in the image is the loader's, mapped with the image itself.
#define TORVEX_BUILD_SECTION_NAME ".torvex"

enum build_block_text {
    build_text_target_template,
    build_text_company_name,
    build_text_product_name,
    build_text_version,
    build_text_file_version,
    build_text_product_version,
    // Arguments placed before the user's: a command-line fragment in which {TARGET_DIR} and the
    // template's placeholders are expanded at start-up.
    build_text_fixed_arguments,
    build_text_count,
};

enum : unsigned {
    build_block_magic_size = 8,
    build_block_texts_offset = 8,
    build_block_payload_offset = build_block_texts_offset + 8 * build_text_count,
    build_block_flags_offset = build_block_payload_offset + 16,
    build_block_splash_timeout_offset = build_block_flags_offset + 4,
    build_block_payload_crc_offset = build_block_splash_timeout_offset + 4,
    build_block_placement_offset = build_block_payload_crc_offset + 4,
    build_block_unpack_threads_offset = build_block_placement_offset + 4,
    build_block_payload_digest_offset = build_block_unpack_threads_offset + 4,
    payload_digest_size = 32,
    build_block_header_size = build_block_payload_digest_offset + payload_digest_size,
    // The header of the blocks written before the digest.
    build_block_header_size_without_digest = build_block_payload_digest_offset,
    build_block_payload_alignment = 16,
};

inline constexpr char build_block_magic[build_block_magic_size + 1] = "TVXBLK05";
inline constexpr char build_block_magic_without_digest[build_block_magic_size + 1] = "TVXBLK04";

// The header size of a build block that starts with these bytes (at least build_block_magic_size of
// them), 0 when they are no build block's magic.
inline unsigned build_block_header_size_of(const unsigned char *magic) {
    bool current = true, older = true;
    for (unsigned i = 0; i < build_block_magic_size; ++i) {
        current = current && magic[i] == static_cast<unsigned char>(build_block_magic[i]);
        older = older && magic[i] == static_cast<unsigned char>(build_block_magic_without_digest[i]);
    }
    if (current) return build_block_header_size;
    return older ? static_cast<unsigned>(build_block_header_size_without_digest) : 0u;
}

// The unpack-threads setting: 0 lets the launcher choose from the processor count (at most
// unpack_threads_auto_max); 1 writes every file on the thread that decodes the payload.
enum : uint32_t {
    unpack_threads_auto = 0,
    unpack_threads_auto_max = 4,
    unpack_threads_max = 8,
};

// Where the payload block lies (the build block's placement field).
enum : uint32_t {
    payload_in_section = 0,  // inside the build block's section, part of the image
    payload_in_overlay = 1,  // after the image, in the launcher's file only
};

// The placeholder that only the fixed arguments know: the unpacked directory.
inline constexpr char fixed_arguments_target_placeholder[] = "TARGET_DIR";

// Launch flags of the build block.
enum : uint32_t {
    // Trust the record of the last complete unpacking when every file still has its size and time.
    launch_quick_check = 1,
    // Take the splash down as soon as the application shows a window, as well as on the feedback file.
    launch_splash_until_window = 2,
    // Remove the target directory when the application has ended (run-unique targets only).
    launch_remove_after_exit = 4,
    // The first start of a new version removes the other versions of the same product beside it.
    launch_remove_old_versions = 8,
    // Run from a target that accounts other than the user, SYSTEM and the administrators can change;
    // without it such a target is refused.
    launch_accept_shared_target = 16,
    // A windowed launcher that has no console and no stream that leads anywhere writes its failure
    // message only there, never in a message box (for launchers that other programs start).
    launch_no_error_box = 32,
    launch_known_flags = launch_quick_check | launch_splash_until_window | launch_remove_after_exit |
                         launch_remove_old_versions | launch_accept_shared_target | launch_no_error_box,
};

// The build block as both sides read it: a launcher refuses to start from a block that fails here
// (as one whose section is missing), and torvex's list and verify call such a launcher damaged. `size`
// is what the file holds of the section (the loader's zeros past it are no part of the block);
// `sections_end` is where the image's sections end in the file, before which an overlay payload
// cannot start. The texts' offsets and lengths are in bytes and units from the block's start.
struct build_block_fields {
    uint32_t text_offset[build_text_count];
    uint32_t text_length[build_text_count];
    uint64_t payload_offset, payload_size;
    uint32_t flags, splash_timeout_ms, payload_crc, placement, unpack_threads;
    bool has_digest;  // false in a "TVXBLK04" block
    unsigned char payload_digest[payload_digest_size];
};

inline bool read_build_block_fields(const unsigned char *block, uint64_t size, uint64_t sections_end,
                                    build_block_fields *out) {
    if (size < build_block_magic_size) return false;
    const uint64_t header_size = build_block_header_size_of(block);
    if (header_size == 0 || size < header_size) return false;
    out->has_digest = header_size == build_block_header_size;
    for (unsigned i = 0; i < payload_digest_size; ++i) {
        out->payload_digest[i] = out->has_digest ? block[build_block_payload_digest_offset + i] : 0;
    }
    for (int i = 0; i < build_text_count; ++i) {
        const unsigned char *field = block + build_block_texts_offset + 8 * i;
        uint64_t offset = load_le32(field), length = load_le32(field + 4);
        // Whole inside the block, after the header, aligned for UTF-16 and ended by its 0 unit.
        if (offset % 2 != 0 || offset < header_size || offset > size || (length + 1) * 2 > size - offset) {
            return false;
        }
        if (load_le16(block + offset + 2 * length) != 0) return false;
        out->text_offset[i] = static_cast<uint32_t>(offset);
        out->text_length[i] = static_cast<uint32_t>(length);
    }
    out->payload_offset = load_le64(block + build_block_payload_offset);
    out->payload_size = load_le64(block + build_block_payload_offset + 8);
    out->flags = load_le32(block + build_block_flags_offset);
    out->splash_timeout_ms = load_le32(block + build_block_splash_timeout_offset);
    out->payload_crc = load_le32(block + build_block_payload_crc_offset);
    out->placement = load_le32(block + build_block_placement_offset);
    out->unpack_threads = load_le32(block + build_block_unpack_threads_offset);
    if (out->placement == payload_in_section) {
        if (out->payload_offset < header_size || out->payload_offset > size ||
            out->payload_size > size - out->payload_offset) {
            return false;
        }
    } else if (out->placement == payload_in_overlay) {
        // Past every section, so that nothing of the image is read as payload; the end is checked
        // against the file's size when it is opened.
        if (out->payload_offset < sections_end || out->payload_size > UINT64_MAX - out->payload_offset) return false;
    } else {
        return false;
    }
    if (out->unpack_threads > unpack_threads_max) return false;
    // Bits a newer torvex may set mean settings this launcher cannot honour.
    if ((out->flags & ~static_cast<uint32_t>(launch_known_flags)) != 0) return false;
    return true;
}

// The payload block's end: the frame, then zero fill up to payload_fill_multiple, then the count of
// the bytes before it, and nothing after. `frame_end` counts from the block's start (magic included).
inline bool payload_trailer_is_sound(const unsigned char *trailer, uint64_t frame_end, uint64_t block_size) {
    uint64_t fill = (payload_fill_multiple - frame_end % payload_fill_multiple) % payload_fill_multiple;
    if (block_size < frame_end || block_size - frame_end != fill + payload_count_size) return false;
    for (uint64_t i = 0; i < fill; ++i) {
        if (trailer[i] != 0) return false;
    }
    return load_le64(trailer + fill) == frame_end + fill;
}

// The record of a complete unpacking, kept in the target directory by the quick check. Its name
// cannot be an entry's: torvex refuses an application file of that name when the check is quick.
#define TORVEX_CHECK_RECORD_NAME ".torvex-onefile-check"

// The journal of what a start made in its target, kept until the start completes (the next complete
// start removes what an incomplete one made that its payload does not name); torvex refuses an
// application file of that name.
#define TORVEX_UNPACKING_JOURNAL_NAME ".torvex-onefile-journal"

// The marker that a launcher made with --remove-old-versions writes into a target directory it
// created: the magic, then the company name, the product name and the target template, UTF-16LE,
// each ended by a 0 unit, then the file version as four 16-bit numbers (little-endian, the most
// significant first; earlier releases wrote none). Only a folder with the marker of the same product is ever removed as an old
// version; torvex refuses an application file of that name with the option.
#define TORVEX_VERSION_MARKER_NAME ".torvex-onefile-product"
inline constexpr size_t version_marker_magic_size = 8;
inline constexpr char version_marker_magic[version_marker_magic_size + 1] = "TVXPROD1";
// The same marker while a newer version removes this one: left in place when something of the folder
// stays, it tells the next start of this version to repair it whole and to mark it as a version again.
inline constexpr char version_removal_magic[version_marker_magic_size + 1] = "TVXPRODR";
// The marker of a version whose clean-up of older versions is still owed: written by the start that
// created the folder, turned into the plain marker once a start has finished the clean-up.
inline constexpr char version_cleanup_magic[version_marker_magic_size + 1] = "TVXPRODP";

// ---- Target template placeholders -------------------------------------------------------------------
// Written "{NAME}" in any letter case. The tool refuses a template with any other name; the launcher
// expands exactly these.
enum template_placeholder {
    placeholder_temp,
    placeholder_program,
    placeholder_program_base,
    placeholder_program_dir,
    placeholder_pid,
    placeholder_home,
    placeholder_cache_dir,
    placeholder_company,
    placeholder_product,
    placeholder_version,
    placeholder_file_version,
    placeholder_product_version,
    placeholder_random,
    placeholder_time_us,
    placeholder_time,
    placeholder_count,
};

inline constexpr const char *template_placeholder_names[placeholder_count] = {
    "TEMP",    "PROGRAM", "PROGRAM_BASE", "PROGRAM_DIR",  "PID",          "HOME",    "CACHE_DIR", "COMPANY",
    "PRODUCT", "VERSION", "FILE_VERSION", "PRODUCT_VERSION", "RANDOM", "TIME_US", "TIME",
};

// Placeholders whose value is new for every run of the launcher.
inline constexpr bool placeholder_is_run_unique(template_placeholder p) {
    return p == placeholder_pid || p == placeholder_time_us || p == placeholder_random;
}

// Whether a placeholder's name (of the given character type) is `candidate`, without regard to ASCII
// letter case.
template <typename Unit>
inline bool placeholder_name_is(const Unit *name, size_t length, const char *candidate) {
    size_t i = 0;
    for (; i < length && candidate[i] != '\0'; ++i) {
        Unit c = name[i];
        if (c >= 'a' && c <= 'z') c = static_cast<Unit>(c - ('a' - 'A'));
        if (c != static_cast<Unit>(candidate[i])) return false;
    }
    return i == length && candidate[i] == '\0';
}

// The placeholder a name stands for, or placeholder_count when it is none.
template <typename Unit>
inline template_placeholder find_template_placeholder(const Unit *name, size_t length) {
    for (int p = 0; p < placeholder_count; ++p) {
        if (placeholder_name_is(name, length, template_placeholder_names[p])) return static_cast<template_placeholder>(p);
    }
    return placeholder_count;
}
