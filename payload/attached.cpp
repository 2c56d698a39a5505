// Kept apart from the reader so that tests can drive the reader over blocks of their own.
#include "payload.h"

#include <stdlib.h>
#include <string.h>

namespace {
// The launcher's own file, for reading. On-access scanners open a program as it starts, often without
// sharing, so a sharing violation here is waited out like any other brief lock.
HANDLE open_own_file(wchar_t *path) {
    DWORD length = GetModuleFileNameW(NULL, path, path_capacity);
    if (length == 0 || length >= path_capacity) exit_with_system_error(message_missing_header);
    for (unsigned attempt = 0;; ++attempt) {
        HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, NULL);
        if (file != INVALID_HANDLE_VALUE) return file;
        if (!wait_out_lock(GetLastError(), path, "reading the launcher", attempt)) {
            exit_with_system_error(message_missing_header);
        }
    }
}

// Whether the file holds, where the image's build block came from, the same bytes as the image: the
// file under the launcher's name could have been renamed away and replaced since the loader mapped
// it, and then its overlay would not be this build's payload (the block carries the payload's size
// and checksum, so an equal block means an equal payload).
bool file_holds_this_build(HANDLE file) {
    unsigned char *copy = static_cast<unsigned char *>(malloc(static_cast<size_t>(torvex_build_block_size)));
    if (copy == NULL) exit_with_message(message_no_memory);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(torvex_build_block_file_offset);
    bool same = SetFilePointerEx(file, at, NULL, FILE_BEGIN) != 0;
    for (uint64_t done = 0; same && done < torvex_build_block_size;) {
        DWORD got = 0;
        DWORD want = static_cast<DWORD>(torvex_build_block_size - done < 0x100000 ? torvex_build_block_size - done : 0x100000);
        same = ReadFile(file, copy + done, want, &got, NULL) && got != 0;
        done += got;
    }
    same = same && memcmp(copy, torvex_build_block, static_cast<size_t>(torvex_build_block_size)) == 0;
    free(copy);
    return same;
}

void open_overlay() {
    static wchar_t path[path_capacity];
    HANDLE file = open_own_file(path);
    LARGE_INTEGER file_size;
    if (!GetFileSizeEx(file, &file_size)) exit_with_system_error(message_missing_header);
    uint64_t size = static_cast<uint64_t>(file_size.QuadPart);
    if (torvex_payload_file_offset > size || torvex_payload_block_size > size - torvex_payload_file_offset ||
        !file_holds_this_build(file)) {
        trace_line("payload: %s does not hold this build's payload after its image", trace_text(path));
        exit_with_message(message_missing_header);
    }
    HANDLE mapping = CreateFileMappingW(file, NULL, PAGE_READONLY, 0, 0, NULL);
    if (mapping == NULL) exit_with_system_error(message_missing_header);
    CloseHandle(file);  // the mapping keeps the file open
    trace_line("payload: %I64u bytes after the image, at %I64u", torvex_payload_block_size, torvex_payload_file_offset);
    payload_open_mapping(mapping, torvex_payload_file_offset, torvex_payload_block_size);
}
}  // namespace

void payload_open() {
    if (torvex_payload_block != NULL) {
        payload_open_block(torvex_payload_block, static_cast<size_t>(torvex_payload_block_size));
    } else {
        open_overlay();
    }
}
