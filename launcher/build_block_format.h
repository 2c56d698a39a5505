// The build block: what `torvex build` adds to a launcher image, in a section of its own named
// ".torvex". The launcher finds the section through its own image headers and reads it in place.
//
// Layout, little-endian, offsets from the start of the section:
//   0   8 bytes   magic "TVXBLK01"
//   8   6 × {u32 offset, u32 length}   the settings texts, UTF-16LE, each followed by a 0 unit;
//                  length in code units without the terminator; order as in build_block_text
//   56  u64 offset, u64 size           the payload block
//   72  the texts, then the payload block at a 16-byte boundary
// Shared by the launcher and the tool, so it holds plain constants only.
#pragma once

#define TORVEX_BUILD_SECTION_NAME ".torvex"

enum build_block_text {
    build_text_target_template,
    build_text_company_name,
    build_text_product_name,
    build_text_version,
    build_text_file_version,
    build_text_product_version,
    build_text_count,
};

enum : unsigned {
    build_block_magic_size = 8,
    build_block_texts_offset = 8,
    build_block_payload_offset = build_block_texts_offset + 8 * build_text_count,
    build_block_header_size = build_block_payload_offset + 16,
};

static const char build_block_magic[build_block_magic_size + 1] = "TVXBLK01";
