// The checksum of a file already on disk, read in pieces into a buffer on the caller's stack (the
// writer threads check files side by side). Most files of an application are small: a read costs one
// call, where a mapping costs four (make it, map it, unmap it, close it), each a trip into the system
// and, under Wine, to its server.
#include "payload.h"

#include "../format/onefile_format.h"

#include <zlib.h>

namespace {
const DWORD read_piece = 64 * 1024;
}  // namespace

uint32_t file_checksum(const wchar_t *path) {
    // A file that a scanner holds for a moment is not missing: it is waited for.
    HANDLE file = INVALID_HANDLE_VALUE;
    for (unsigned attempt = 0;; ++attempt) {
        file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                           OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, NULL);
        if (file != INVALID_HANDLE_VALUE || !wait_out_lock(GetLastError(), path, "reading", attempt)) break;
    }
    if (file == INVALID_HANDLE_VALUE) return 0;
    // Read to the end, however large: a file of 4 GiB or more is judged by all of its bytes. A readable
    // empty file is the checksum of no bytes (1), never "no file" (0).
    unsigned char buffer[read_piece];
    uLong crc = crc32(0L, Z_NULL, 0);
    uint32_t result = 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer, read_piece, &got, NULL)) {
            GetLastError();
            break;
        }
        if (got == 0) {
            result = checksum_of_content(static_cast<uint32_t>(crc));
            break;
        }
        crc = crc32(crc, buffer, got);
        // A large file read on the main thread must not leave the splash's messages waiting.
        report_unpack_progress();
    }
    CloseHandle(file);
    return result;
}
