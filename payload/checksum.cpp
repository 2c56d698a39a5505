// The checksum of a file already on disk, taken through a read-only mapping: no read calls, no copy.
#include "payload.h"

#include "../format/onefile_format.h"

#include <zlib.h>

namespace {
// zlib takes 32-bit lengths; larger views are fed in pieces.
const uint64_t crc_piece = 1u << 30;

uint32_t checksum_of_mapping(HANDLE file, uint64_t size) {
    HANDLE mapping = CreateFileMappingW(file, NULL, PAGE_READONLY, 0, 0, NULL);
    if (mapping == NULL) {
        GetLastError();
        return 0;
    }
    const unsigned char *view = static_cast<const unsigned char *>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    if (view == NULL) {
        GetLastError();
        CloseHandle(mapping);
        return 0;
    }
    uLong crc = crc32(0L, Z_NULL, 0);
    for (uint64_t offset = 0; offset < size; offset += crc_piece) {
        uint64_t left = size - offset;
        crc = crc32(crc, view + offset, static_cast<uInt>(left < crc_piece ? left : crc_piece));
    }
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    return checksum_of_content(static_cast<uint32_t>(crc));
}
}  // namespace

uint32_t file_checksum(const wchar_t *path) {
    // A file that a scanner holds for a moment is not missing: it is waited for.
    HANDLE file = INVALID_HANDLE_VALUE;
    for (unsigned attempt = 0;; ++attempt) {
        file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
        if (file != INVALID_HANDLE_VALUE || !wait_out_lock(GetLastError(), path, "reading", attempt)) break;
    }
    if (file == INVALID_HANDLE_VALUE) return 0;
    // The whole size counts: a file of 4 GiB or more must not be judged by its low 32 bits.
    LARGE_INTEGER size;
    uint32_t result = 0;
    if (!GetFileSizeEx(file, &size)) {
        GetLastError();
    } else if (size.QuadPart == 0) {
        // An empty file cannot be mapped, yet it is a readable file: the checksum of no bytes.
        result = 1;
    } else {
        result = checksum_of_mapping(file, static_cast<uint64_t>(size.QuadPart));
    }
    CloseHandle(file);
    return result;
}
