// The benchmarks' reference: the least a launcher has to do, with the same calls, so the launcher's
// figures can be read as a ratio against it.
//   reference.exe unpack BLOCK DIR [PROGRAM]   decode the block's frame through a 128 KiB window and
//                                    write every entry below DIR in 32 KiB chunks (directories as needed)
//   reference.exe check BLOCK DIR [PROGRAM]    decode the same frame, read and checksum every entry's file
// Given PROGRAM, it then starts it, waits for it and ends with its exit code, so that it makes every
// call a launcher without a splash must make and nothing else (no COM, no shell).
#include <windows.h>
#include <zlib.h>
#include <zstd.h>

#include <set>
#include <stdio.h>
#include <string>

namespace {
// Walks the records of a zstd frame in a mapped block, and either writes each one to a file or
// compares its stored checksum with the file already on disk. One decoder serves the whole run and
// only moves forward, so a record's fields must be taken in order: name, size, checksum, content.
// The count printed at the end is the number of matching checksums, and stays 0 when unpacking.
const size_t window_size = 0x20000, chunk_size = 0x8000;

struct stream {
    ZSTD_DCtx *context = ZSTD_createDCtx();
    ZSTD_inBuffer input{};
    unsigned char *window = static_cast<unsigned char *>(malloc(window_size));
    size_t filled = 0, position = 0;
    // True when the last decode filled the whole window: the decoder may then still hold output
    // although all input is consumed, so the early-end test must not fire.
    bool full = false;

    // Serves any count by draining the window and refilling it only once empty. With 100 bytes
    // left, a 32768-byte request copies 100, decodes again, then copies the other 32668.
    void read(void *destination, size_t count) {
        unsigned char *out = static_cast<unsigned char *>(destination);
        while (count > 0) {
            if (position < filled) {
                size_t k = filled - position < count ? filled - position : count;
                memcpy(out, window + position, k);
                position += k;
                out += k;
                count -= k;
                continue;
            }
            if (!full && input.pos >= input.size) {
                fprintf(stderr, "stream ends early\n");
                ExitProcess(2);
            }
            // Overwriting the window from its start loses nothing: every byte in it has been
            // handed out, and zstd keeps its own history for back references.
            ZSTD_outBuffer output{window, window_size, 0};
            if (ZSTD_isError(ZSTD_decompressStream(context, &output, &input))) {
                fprintf(stderr, "cannot decode\n");
                ExitProcess(2);
            }
            full = output.pos == window_size;
            filled = output.pos;
            position = 0;
        }
    }
};

std::wstring widen(const char *text) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, NULL, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, &out[0], n);
    // The length from the API includes the terminator: "abc" gives 4, cut back to 3.
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

std::set<std::wstring> made;
// Tries the deepest directory first and climbs only when its parent is missing, so the usual case
// costs one call. For C:\a\b\f it tries C:\a\b, then C:\a, then C:\a\b again. A cut below 3 means
// a drive root, which needs no creating.
void make_directories(const std::wstring &file) {
    size_t cut = file.rfind(L'\\');
    if (cut == std::wstring::npos || cut < 3) return;
    std::wstring dir = file.substr(0, cut);
    if (made.count(dir)) return;
    if (!CreateDirectoryW(dir.c_str(), NULL) && GetLastError() == ERROR_PATH_NOT_FOUND) {
        make_directories(dir);
        CreateDirectoryW(dir.c_str(), NULL);
    }
    made.insert(dir);
}

// Returns 0 only when the file cannot be opened; a CRC of 0, as an empty file has, becomes 1.
unsigned long checksum(const std::wstring &path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    if (file == INVALID_HANDLE_VALUE) return 0;
    static unsigned char buffer[0x10000];
    unsigned long crc = crc32(0, Z_NULL, 0);
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, NULL) && got != 0) crc = crc32(crc, buffer, got);
    CloseHandle(file);
    return crc == 0 ? 1 : crc;
}
}  // namespace

int start_and_wait(const std::wstring &program) {
    // CreateProcessW may write to the command line, hence a modifiable string.
    std::wstring line = L"\"" + program + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(program.c_str(), &line[0], NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process)) return 126;
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    return static_cast<int>(code);
}

int main(int argc, char **argv) {
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: reference.exe unpack|check BLOCK DIR [PROGRAM]\n");
        return 2;
    }
    bool unpack = strcmp(argv[1], "unpack") == 0;
    HANDLE block_file = CreateFileW(widen(argv[2]).c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    LARGE_INTEGER block_size;
    GetFileSizeEx(block_file, &block_size);
    HANDLE block_mapping = CreateFileMappingW(block_file, NULL, PAGE_READONLY, 0, 0, NULL);
    const unsigned char *block = static_cast<const unsigned char *>(MapViewOfFile(block_mapping, FILE_MAP_READ, 0, 0, 0));
    stream s;
    // Skips the three magic bytes before the frame.
    s.input = ZSTD_inBuffer{block + 3, static_cast<size_t>(block_size.QuadPart) - 3, 0};
    std::wstring dir = widen(argv[3]);
    static unsigned char chunk[chunk_size];
    unsigned long total = 0;
    for (;;) {
        std::wstring name;
        for (;;) {
            wchar_t unit;
            s.read(&unit, 2);
            if (unit == 0) break;
            name.push_back(unit);
        }
        if (name.empty()) break;
        unsigned long long size;
        unsigned int stored;
        s.read(&size, 8);
        // Read separately because the fields are packed into 12 bytes; a struct of both would be
        // padded to 16.
        s.read(&stored, 4);
        std::wstring path = dir + L"\\" + name;
        HANDLE out = INVALID_HANDLE_VALUE;
        if (unpack) {
            make_directories(path);
            out = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, NULL, CREATE_ALWAYS, 0, NULL);
        } else {
            total += checksum(path) == stored;
        }
        // Content is decoded even when checking, or the next name would be read from the middle of
        // it. A size of 70000 goes in pieces of 32768, 32768 and 4464.
        while (size > 0) {
            size_t piece = size < chunk_size ? static_cast<size_t>(size) : chunk_size;
            s.read(chunk, piece);
            DWORD written;
            if (out != INVALID_HANDLE_VALUE) WriteFile(out, chunk, static_cast<DWORD>(piece), &written, NULL);
            size -= piece;
        }
        if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    }
    printf("%lu\n", total);
    // Flushed before the program starts, so the count precedes its output.
    fflush(stdout);
    return argc == 5 ? start_and_wait(widen(argv[4])) : 0;
}
