// Kept apart from the reader so that tests can drive the reader over blocks of their own.
#include "payload.h"

#include <stdlib.h>
#include <string.h>

namespace {
// The launcher's own file, for reading, opened once: while this start holds it, nobody may write,
// rename or delete it (no write or delete sharing), so what the digest is taken over is what is
// decoded, and no other file can be put under its name meanwhile. On-access scanners open a program
// as it starts, often without sharing, so a sharing violation here is waited out like any other
// brief lock.
HANDLE open_own_file(wchar_t *path) {
    DWORD length = GetModuleFileNameW(NULL, path, path_capacity);
    if (length == 0 || length >= path_capacity) exit_with_system_error(message_missing_header);
    for (unsigned attempt = 0;; ++attempt) {
        HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
        if (file != INVALID_HANDLE_VALUE) return file;
        if (!wait_out_lock(GetLastError(), path, "reading the launcher", attempt)) {
            exit_with_system_error(message_missing_header);
        }
    }
}

void open_overlay() {
    static wchar_t path[path_capacity];
    // Only the digest ties a payload outside the image to the image: a build block without one (from
    // a torvex older than this launcher) cannot prove it, and whoever may rename in the launcher's
    // folder could have put any file there.
    if (!torvex_payload_has_digest) {
        trace_line("payload: after the image, and the build block has no digest to prove it this image's own");
        exit_with_message(message_missing_header);
    }
    HANDLE file = open_own_file(path);
    LARGE_INTEGER file_size;
    if (!GetFileSizeEx(file, &file_size)) exit_with_system_error(message_missing_header);
    uint64_t size = static_cast<uint64_t>(file_size.QuadPart);
    if (torvex_payload_file_offset > size || torvex_payload_block_size > size - torvex_payload_file_offset) {
        trace_line("payload: %s does not hold this build's payload after its image", trace_text(path));
        exit_with_message(message_missing_header);
    }
    HANDLE mapping = CreateFileMappingW(file, NULL, PAGE_READONLY, 0, 0, NULL);
    if (mapping == NULL) exit_with_system_error(message_missing_header);
    trace_line("payload: %I64u bytes after the image, at %I64u", torvex_payload_block_size, torvex_payload_file_offset);
    // The file stays open, and so unchanged, until the reader closes.
    payload_open_mapping(file, mapping, torvex_payload_file_offset, torvex_payload_block_size);
    payload_check_before_unpacking(torvex_payload_crc, torvex_payload_digest);
}
}  // namespace

void payload_open() {
    if (torvex_payload_block != NULL) {
        payload_open_block(torvex_payload_block, static_cast<size_t>(torvex_payload_block_size));
        payload_check_before_unpacking(torvex_payload_crc, NULL);
    } else {
        open_overlay();
    }
}
