// One file per record: the file a record opens must be the record's own. On Windows one file has
// several names (its short 8.3 name, other hard links, a folder's short name on the way), so a
// record named as another file's alias would write into that file; the name checks cannot see it,
// only what the system says of the opened file can. Two checks, both on the handle of a file that
// was there before the open: the name the system resolved it to ends with the record's name, part for
// part, by the one case rule; and no earlier record of this start wrote the same file (by volume and
// file id) under another name. A name given twice is still one file written in the stream's order.
#include "payload.h"

#include "../format/onefile_format.h"

#include <stdlib.h>
#include <wchar.h>

namespace {
struct written_file {
    file_identity identity;
    wchar_t *name;  // NULL: an empty slot
};
written_file *written = NULL;
size_t written_slots = 0, written_count = 0;
// The writer threads open files too.
SRWLOCK written_lock = SRWLOCK_INIT;

size_t slot_hash(const file_identity &identity) {
    uint64_t hash = identity.volume * 0x9E3779B97F4A7C15ull;
    for (unsigned char byte : identity.file_id) hash = (hash ^ byte) * 0x100000001b3ull;
    return static_cast<size_t>(hash);
}

// The slot of this identity, or the empty one where it would go.
written_file *slot_of(const file_identity &identity) {
    size_t mask = written_slots - 1;
    for (size_t i = slot_hash(identity) & mask;; i = (i + 1) & mask) {
        if (written[i].name == NULL || same_identity(written[i].identity, identity)) return &written[i];
    }
}

bool grow_written() {
    size_t slots = written_slots == 0 ? 1024 : written_slots * 2;
    written_file *grown = static_cast<written_file *>(calloc(slots, sizeof(written_file)));
    if (grown == NULL) return false;
    written_file *old = written;
    size_t old_slots = written_slots;
    written = grown;
    written_slots = slots;
    for (size_t i = 0; i < old_slots; ++i) {
        if (old[i].name != NULL) *slot_of(old[i].identity) = old[i];
    }
    free(old);
    return true;
}

size_t part_start(const wchar_t *text, size_t end) {
    while (end > 0 && text[end - 1] != L'\\') --end;
    return end;
}

// Whether the path the system gives the open file ends with the record's name, part for part.
bool resolved_name_ends_with(HANDLE file, const wchar_t *name) {
    wchar_t resolved[path_capacity];
    DWORD length = GetFinalPathNameByHandleW(file, resolved, path_capacity, FILE_NAME_NORMALIZED | VOLUME_NAME_NONE);
    // The system cannot say (a volume that keeps no names, a path past the buffer): nothing to
    // compare, and the identity check still holds.
    if (length == 0 || length >= path_capacity) return true;
    size_t name_end = wcslen(name), resolved_end = length;
    while (name_end > 0) {
        size_t name_part = part_start(name, name_end), resolved_part = part_start(resolved, resolved_end);
        if (!names_match_folded(name + name_part, name_end - name_part, resolved + resolved_part, resolved_end - resolved_part)) {
            trace_line("record %s opened %s", trace_text(name), trace_text(resolved));
            return false;
        }
        if (name_part == 0) return true;
        if (resolved_part == 0) return false;
        name_end = name_part - 1;
        resolved_end = resolved_part - 1;
    }
    return true;
}

// Whether an earlier record of this start wrote this file under another name; remembers it for
// this record when not (remember: the record writes it now).
bool written_under_another_name(const file_identity &identity, const wchar_t *name, bool remember) {
    AcquireSRWLockExclusive(&written_lock);
    bool other = false;
    if (written_count > 0 || remember) {
        if ((written_count + 1) * 2 > written_slots && !grow_written()) {
            // Without memory the table cannot grow: what it holds is still compared.
            remember = false;
        }
        written_file *slot = written_slots != 0 ? slot_of(identity) : NULL;
        if (slot != NULL && slot->name != NULL) {
            other = !names_match_folded(slot->name, wcslen(slot->name), name, wcslen(name));
            if (other) trace_line("record %s opened the file of record %s", trace_text(name), trace_text(slot->name));
        } else if (slot != NULL && remember) {
            wchar_t *copy = _wcsdup(name);
            if (copy != NULL) {
                *slot = {identity, copy};
                ++written_count;
            }
        }
    }
    ReleaseSRWLockExclusive(&written_lock);
    return other;
}

bool file_is_records_own(HANDLE file, const wchar_t *name, bool remember) {
    if (!resolved_name_ends_with(file, name)) return false;
    file_identity identity;
    // An identity the system does not report cannot be compared: the resolved name was.
    if (!file_identity_of(file, &identity)) return true;
    return !written_under_another_name(identity, name, remember);
}
}  // namespace

record_file_open open_record_file(const wchar_t *path, size_t name_offset, bool file_was_there, HANDLE *file) {
    const wchar_t *name = path + name_offset;
    if (file_was_there) {
        // Looked at before it is emptied: an alias of someone's file must not cost them its content.
        HANDLE look = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                  OPEN_EXISTING, 0, NULL);
        if (look != INVALID_HANDLE_VALUE) {
            bool own = file_is_records_own(look, name, false);
            CloseHandle(look);
            if (!own) return record_file_alias;
        }
    }
    *file = open_entry_for_writing(path, file_was_there);
    if (*file == INVALID_HANDLE_VALUE) return record_file_open_failed;
    // A file the open created is new under the record's own name: nothing else can name it yet (a
    // later alias of it resolves to this name and is caught there), so it costs no look, and a first
    // start of thousands of files pays nothing for the checks.
    if (GetLastError() != ERROR_ALREADY_EXISTS) return record_file_opened;
    if (!file_is_records_own(*file, name, true)) {
        CloseHandle(*file);
        *file = INVALID_HANDLE_VALUE;
        return record_file_alias;
    }
    return record_file_opened;
}

void forget_record_files() {
    AcquireSRWLockExclusive(&written_lock);
    for (size_t i = 0; i < written_slots; ++i) free(written[i].name);
    free(written);
    written = NULL;
    written_slots = written_count = 0;
    ReleaseSRWLockExclusive(&written_lock);
}
