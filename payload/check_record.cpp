// The quick check: after a complete unpacking, a record in the target directory lists every entry
// with the size and last-write time the file system reports for it, and the build's identity. A later
// start of the same build compares that record with the file system, one directory listing per
// directory, and when everything matches starts the application without reading the payload.
//
// What it trusts: a file whose size and last-write time are unchanged is taken as unchanged. Content
// rewritten with its size and time kept is not seen; the full check (the default) sees it.
//
// The record is data only: it is read whole, checked against its own checksum and the build's
// identity, and every name must be one the payload itself could hold. Anything else makes the start
// unpack as without it.
#include "payload.h"

#include "../format/onefile_format.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <zlib.h>

namespace {
const char record_magic[9] = "TVXCHK01";
const size_t record_header_size = 8 + 8 + 4 + 4;  // magic, payload size, payload CRC, entry count
const uint64_t absent_size = ~0ull;                 // an entry whose file must not exist
const DWORD record_size_limit = 256u << 20;

// The entries of the record, read or being made: names one after another in one buffer.
struct record_entry {
    size_t name_offset;   // in record_names, units
    size_t name_length;
    size_t base_offset;   // where the name's last part starts, within the name
    uint64_t size;        // absent_size: the file must not exist
    uint64_t written;     // last-write time as the file system reports it
    bool matched;
};
record_entry *record_entries = NULL;
size_t record_count = 0, record_capacity = 0;
wchar_t *record_names = NULL;
size_t record_names_used = 0, record_names_capacity = 0;
bool record_out_of_memory = false;

void clear_record() {
    record_count = 0;
    record_names_used = 0;
    record_out_of_memory = false;
}

bool add_entry(const wchar_t *name, size_t length, uint64_t size, uint64_t written) {
    if (record_out_of_memory) return false;
    if (record_count == record_capacity) {
        size_t capacity = record_capacity == 0 ? 1024 : record_capacity * 2;
        void *grown = realloc(record_entries, capacity * sizeof(record_entry));
        if (grown == NULL) return !(record_out_of_memory = true);
        record_entries = static_cast<record_entry *>(grown);
        record_capacity = capacity;
    }
    if (record_names_capacity - record_names_used < length + 1) {
        size_t capacity = record_names_capacity == 0 ? 65536 : record_names_capacity * 2;
        while (capacity - record_names_used < length + 1) capacity *= 2;
        void *grown = realloc(record_names, capacity * sizeof(wchar_t));
        if (grown == NULL) return !(record_out_of_memory = true);
        record_names = static_cast<wchar_t *>(grown);
        record_names_capacity = capacity;
    }
    wchar_t *stored = record_names + record_names_used;
    wmemcpy(stored, name, length);
    stored[length] = L'\0';
    size_t base = 0;
    for (size_t i = 0; i < length; ++i) {
        if (name[i] == L'\\' || name[i] == L'/') base = i + 1;
    }
    record_entries[record_count++] = record_entry{record_names_used, length, base, size, written, false};
    record_names_used += length + 1;
    return true;
}

const wchar_t *name_of(const record_entry &e) { return record_names + e.name_offset; }

// Orders entries by their directory, then by their last part, so one listing serves a directory.
int compare_entries(const void *a, const void *b) {
    const record_entry &x = *static_cast<const record_entry *>(a), &y = *static_cast<const record_entry *>(b);
    size_t x_dir = x.base_offset, y_dir = y.base_offset;
    size_t common = x_dir < y_dir ? x_dir : y_dir;
    int order = wmemcmp(name_of(x), name_of(y), common);
    if (order != 0) return order;
    if (x_dir != y_dir) return x_dir < y_dir ? -1 : 1;
    return wcscmp(name_of(x) + x.base_offset, name_of(y) + y.base_offset);
}

uint64_t file_time_value(const FILETIME &t) {
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

void record_path(wchar_t *out, const wchar_t *suffix) {
    wide_text path = wide_text_over(out, path_capacity);
    wide_text_append(&path, target_directory);
    wide_text_append_unit(&path, L'\\');
    wide_text_append(&path, L"" TORVEX_CHECK_RECORD_NAME);
    wide_text_append(&path, suffix);
}

// Lists each directory of the (sorted) entries once; `visit` gets the entry of each file found there.
// An entry of a directory that cannot be listed is never visited.
template <typename Visit>
void list_directories(Visit visit) {
    static wchar_t pattern[path_capacity];
    for (size_t first = 0; first < record_count;) {
        size_t last = first + 1;
        while (last < record_count && record_entries[last].base_offset == record_entries[first].base_offset &&
               wmemcmp(name_of(record_entries[last]), name_of(record_entries[first]), record_entries[first].base_offset) == 0) {
            ++last;
        }
        wide_text text = wide_text_over(pattern, path_capacity);
        wide_text_append(&text, target_directory);
        wide_text_append_unit(&text, L'\\');
        for (size_t i = 0; i < record_entries[first].base_offset; ++i) wide_text_append_unit(&text, name_of(record_entries[first])[i]);
        wide_text_append_unit(&text, L'*');
        WIN32_FIND_DATAW found;
        HANDLE listing = FindFirstFileExW(pattern, FindExInfoBasic, &found, FindExSearchNameMatch, NULL,
                                          FIND_FIRST_EX_LARGE_FETCH);
        if (listing != INVALID_HANDLE_VALUE) {
            do {
                if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
                // The group is sorted by last part: a binary search finds the entry of this file.
                size_t low = first, high = last;
                while (low < high) {
                    size_t middle = low + (high - low) / 2;
                    int order = wcscmp(name_of(record_entries[middle]) + record_entries[middle].base_offset, found.cFileName);
                    if (order == 0) {
                        visit(record_entries[middle], found);
                        break;
                    }
                    if (order < 0) {
                        low = middle + 1;
                    } else {
                        high = middle;
                    }
                }
            } while (FindNextFileW(listing, &found));
            FindClose(listing);
        }
        trace_line("quick check: listed %s", trace_text(pattern));
        first = last;
    }
}

bool read_record_file(unsigned char **data, DWORD *size) {
    static wchar_t path[path_capacity];
    record_path(path, L"");
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER length;
    bool ok = GetFileSizeEx(file, &length) && length.QuadPart >= static_cast<LONGLONG>(record_header_size + 4) &&
              length.QuadPart <= record_size_limit;
    unsigned char *buffer = ok ? static_cast<unsigned char *>(malloc(static_cast<size_t>(length.QuadPart))) : NULL;
    DWORD got = 0;
    ok = buffer != NULL && ReadFile(file, buffer, static_cast<DWORD>(length.QuadPart), &got, NULL) &&
         got == static_cast<DWORD>(length.QuadPart);
    CloseHandle(file);
    if (!ok) {
        free(buffer);
        return false;
    }
    *data = buffer;
    *size = got;
    return true;
}

// Parses a record into the entry list; false (and a reason for the trace) when it is not one of this
// build's, is damaged, or names anything the payload could not.
bool parse_record(const unsigned char *data, DWORD size, const char **why) {
    uLong crc = crc32(crc32(0L, Z_NULL, 0), data, size - 4);
    if (static_cast<uint32_t>(crc) != load_le32(data + size - 4)) return *why = "damaged", false;
    if (memcmp(data, record_magic, 8) != 0) return *why = "not a record", false;
    if (load_le64(data + 8) != torvex_payload_block_size || load_le32(data + 16) != torvex_payload_crc) {
        return *why = "made by another build", false;
    }
    uint32_t count = load_le32(data + 20);
    size_t at = record_header_size, end = size - 4;
    static wchar_t name[entry_name_capacity];
    for (uint32_t i = 0; i < count; ++i) {
        if (end - at < 2) return *why = "damaged", false;
        size_t length = load_le16(data + at);
        at += 2;
        if (length == 0 || length >= entry_name_capacity || (end - at) / 2 < length || end - at - 2 * length < 16) {
            return *why = "damaged", false;
        }
        for (size_t k = 0; k < length; ++k) name[k] = static_cast<wchar_t>(load_le16(data + at + 2 * k));
        name[length] = L'\0';
        at += 2 * length;
        if (!entry_name_is_sound(name)) return *why = "names a file outside the target", false;
        if (!add_entry(name, length, load_le64(data + at), load_le64(data + at + 8))) return *why = "no memory", false;
        at += 16;
    }
    if (at != end || count == 0) return *why = "damaged", false;
    return true;
}
}  // namespace

bool target_matches_record() {
    clear_record();
    unsigned char *data = NULL;
    DWORD size = 0;
    if (!read_record_file(&data, &size)) {
        trace_line("quick check: no readable record, full check");
        return false;
    }
    const char *why = "";
    bool parsed = parse_record(data, size, &why);
    free(data);
    if (!parsed) {
        trace_line("quick check: the record is %s, full check", why);
        return false;
    }
    // The first entry is the program to start; the record lists it first, as the payload does.
    static wchar_t first_name[entry_name_capacity];
    copy_wide(first_name, entry_name_capacity, name_of(record_entries[0]));
    qsort(record_entries, record_count, sizeof(record_entry), compare_entries);
    list_directories([](record_entry &e, const WIN32_FIND_DATAW &found) {
        uint64_t size = (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
        e.matched = e.size != absent_size && e.size == size && e.written == file_time_value(found.ftLastWriteTime);
        if (e.size == absent_size) e.size = 0;  // there, though it must not be: never matches below
    });
    for (size_t i = 0; i < record_count; ++i) {
        const record_entry &e = record_entries[i];
        bool fine = e.size == absent_size || e.matched;
        if (!fine) {
            trace_line("quick check: %s differs from the record, full check", trace_text(name_of(e)));
            return false;
        }
    }
    wide_text path = wide_text_over(first_entry_path, path_capacity);
    wide_text_append(&path, target_directory);
    wide_text_append_unit(&path, L'\\');
    wide_text_append(&path, first_name);
    trace_line("quick check: all %lu entries match the record; the payload is not read", static_cast<unsigned long>(record_count));
    return true;
}

bool write_whole_file(const wchar_t *path, const void *data, size_t size, DWORD creation) {
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, NULL, creation, FILE_ATTRIBUTE_NORMAL, NULL);
    DWORD written = 0;
    bool ok = file != INVALID_HANDLE_VALUE && WriteFile(file, data, static_cast<DWORD>(size), &written, NULL) &&
              written == size;
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return ok;
}

void forget_record() {
    // Before anything is written: an interrupted start must not leave a record behind that vouches
    // for half-written files.
    remove_file_in_target(L"" TORVEX_CHECK_RECORD_NAME);
    clear_record();
}

void note_entry_for_record(const wchar_t *name, uint64_t size, bool present) {
    add_entry(name, wcslen(name), present ? size : absent_size, 0);
}

void write_record() {
    if (record_out_of_memory || record_count == 0) return;
    static wchar_t first_name[entry_name_capacity];
    copy_wide(first_name, entry_name_capacity, name_of(record_entries[0]));
    size_t first_offset = record_entries[0].name_offset;
    qsort(record_entries, record_count, sizeof(record_entry), compare_entries);
    // The times as the file system reports them now, from one listing per directory.
    list_directories([](record_entry &e, const WIN32_FIND_DATAW &found) {
        if (e.size == absent_size) return;  // must not be there; if it is, the next check sees it
        e.size = (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
        e.written = file_time_value(found.ftLastWriteTime);
        e.matched = true;
    });
    size_t bytes = record_header_size + 4;
    for (size_t i = 0; i < record_count; ++i) bytes += 2 + 2 * record_entries[i].name_length + 16;
    unsigned char *data = static_cast<unsigned char *>(malloc(bytes));
    if (data == NULL) return;
    memcpy(data, record_magic, 8);
    store_le64(data + 8, torvex_payload_block_size);
    store_le32(data + 16, torvex_payload_crc);
    store_le32(data + 20, static_cast<uint32_t>(record_count));
    size_t at = record_header_size;
    // The first entry first, as in the payload: it is the program a matching start runs.
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < record_count; ++i) {
            const record_entry &e = record_entries[i];
            if ((e.name_offset == first_offset) != (pass == 0)) continue;
            store_le16(data + at, static_cast<uint16_t>(e.name_length));
            at += 2;
            for (size_t k = 0; k < e.name_length; ++k) store_le16(data + at + 2 * k, static_cast<uint16_t>(name_of(e)[k]));
            at += 2 * e.name_length;
            // A file that vanished since it was written cannot be vouched for: recorded absent, it
            // will not match, and the next start checks fully.
            store_le64(data + at, e.matched || e.size == absent_size ? e.size : absent_size - 1);
            store_le64(data + at + 8, e.written);
            at += 16;
        }
    }
    store_le32(data + at, static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), data, static_cast<uInt>(at))));
    static wchar_t fresh[path_capacity], path[path_capacity];
    record_path(fresh, L".new");
    record_path(path, L"");
    bool ok = write_whole_file(fresh, data, bytes, CREATE_ALWAYS);
    free(data);
    // Written whole, then put in place: a reader sees the old record or the new one, never half.
    // A scanner may hold the fresh file for a moment right after it is written.
    bool placed = false;
    for (unsigned attempt = 0; ok && !placed; ++attempt) {
        placed = MoveFileExW(fresh, path, MOVEFILE_REPLACE_EXISTING) != 0;
        if (!placed && !wait_out_lock(GetLastError(), fresh, "renaming", attempt)) break;
    }
    if (placed) {
        trace_line("quick check: record written, %lu entries", static_cast<unsigned long>(record_count));
    } else {
        remove_file_in_target(L"" TORVEX_CHECK_RECORD_NAME ".new");
        trace_line("quick check: the record could not be written; the next start checks fully");
    }
}
