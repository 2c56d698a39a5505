// The build-time settings and the payload block, found in the launcher's own image. `torvex build`
// writes them into a section of their own; the loader has mapped it read-only with the rest of the
// image, so everything here points into that mapping and nothing is copied. A large payload lies
// after the image instead (see the format header): then only its place in the file is noted here.
#include "launcher.h"

#include "../payload/payload.h"
#include "../format/onefile_format.h"

#include <string.h>

const wchar_t *torvex_target_template = L"";
const wchar_t *torvex_company_name = L"";
const wchar_t *torvex_product_name = L"";
const wchar_t *torvex_version = L"";
const wchar_t *torvex_file_version = L"";
const wchar_t *torvex_product_version = L"";
const wchar_t *torvex_fixed_arguments = L"";
const unsigned char *torvex_payload_block = NULL;
uint64_t torvex_payload_block_size = 0;
uint64_t torvex_payload_file_offset = 0;
const unsigned char *torvex_build_block = NULL;
uint64_t torvex_build_block_size = 0;
uint64_t torvex_build_block_file_offset = 0;
uint32_t torvex_launch_flags = 0;
uint32_t torvex_splash_timeout_ms = 0;
uint32_t torvex_payload_crc = 0;
bool torvex_payload_has_digest = false;
unsigned char torvex_payload_digest[payload_digest_size];
uint32_t torvex_unpack_threads = unpack_threads_auto;

namespace {

// The image's header of the named section, or NULL when it has none. `sections_end` receives where
// the last section's data ends in the file: what lies beyond is not part of the image.
const IMAGE_SECTION_HEADER *image_section(const char *name, uint64_t *sections_end) {
    const unsigned char *image = reinterpret_cast<const unsigned char *>(GetModuleHandleW(NULL));
    const IMAGE_DOS_HEADER *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(image);
    const IMAGE_NT_HEADERS *headers = reinterpret_cast<const IMAGE_NT_HEADERS *>(image + dos->e_lfanew);
    const IMAGE_SECTION_HEADER *section = IMAGE_FIRST_SECTION(headers);
    const IMAGE_SECTION_HEADER *found = NULL;
    *sections_end = headers->OptionalHeader.SizeOfHeaders;
    for (WORD i = 0; i < headers->FileHeader.NumberOfSections; ++i, ++section) {
        uint64_t end = static_cast<uint64_t>(section->PointerToRawData) + section->SizeOfRawData;
        if (section->SizeOfRawData != 0 && end > *sections_end) *sections_end = end;
        if (strncmp(reinterpret_cast<const char *>(section->Name), name, IMAGE_SIZEOF_SHORT_NAME) == 0) found = section;
    }
    return found;
}

}  // namespace

bool read_build_block() {
    uint64_t sections_end = 0;
    const IMAGE_SECTION_HEADER *section = image_section(TORVEX_BUILD_SECTION_NAME, &sections_end);
    if (section == NULL) return false;
    const unsigned char *block = reinterpret_cast<const unsigned char *>(GetModuleHandleW(NULL)) + section->VirtualAddress;
    // Only what the file holds is the block (the loader fills the rest with zeros), as torvex reads it.
    uint64_t size = section->Misc.VirtualSize < section->SizeOfRawData ? section->Misc.VirtualSize : section->SizeOfRawData;
    build_block_fields fields;
    if (!read_build_block_fields(block, size, sections_end, &fields)) return false;
    const wchar_t *texts[build_text_count];
    for (int i = 0; i < build_text_count; ++i) texts[i] = reinterpret_cast<const wchar_t *>(block + fields.text_offset[i]);

    torvex_target_template = texts[build_text_target_template];
    torvex_company_name = texts[build_text_company_name];
    torvex_product_name = texts[build_text_product_name];
    torvex_version = texts[build_text_version];
    torvex_file_version = texts[build_text_file_version];
    torvex_product_version = texts[build_text_product_version];
    torvex_fixed_arguments = texts[build_text_fixed_arguments];
    bool in_section = fields.placement == payload_in_section;
    torvex_payload_block = in_section ? block + fields.payload_offset : NULL;
    torvex_payload_file_offset = in_section ? 0 : fields.payload_offset;
    torvex_payload_block_size = fields.payload_size;
    torvex_build_block = block;
    torvex_build_block_size = size;
    torvex_build_block_file_offset = section->PointerToRawData;
    torvex_launch_flags = fields.flags;
    torvex_splash_timeout_ms = fields.splash_timeout_ms;
    torvex_payload_crc = fields.payload_crc;
    torvex_payload_has_digest = fields.has_digest;
    memcpy(torvex_payload_digest, fields.payload_digest, payload_digest_size);
    torvex_unpack_threads = fields.unpack_threads;
    return true;
}
