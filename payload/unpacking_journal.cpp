// What a start made in its target, noted as it is made. A start that fails (a full volume, a payload
// embedded unchecked that stops decoding half-way) or is killed outright leaves what it wrote; the files
// the next start's payload names are repaired by that start as any changed file is, but a file or
// folder of another name (another build's, a damaged name's) would stay for good. So every file and
// folder a start creates inside its target (never one that was there: a file it rewrote, a folder
// someone made first, what a link led to) gets an entry in a journal in the target, with the identity
// taken from the handle that created it, written before that thread creates anything else: a kill at
// any moment leaves at most the object each writer made last without its entry, and that one simply
// stays. The next start that completes finds the journal and removes what that start made and its own
// payload does not name, by the rules of the removal unit (payload/removal.cpp): only a file or an
// empty folder right there, not reached through a link, with the very identity noted. A start that
// completes removes the journal; one that creates nothing makes none.
//
// The cost per created object is one query of the file's index and one small append. The volume's
// serial, which the system gives only with a query of the volume (under Wine it costs more than
// creating the file), is asked once, from the target itself; an object counts as on that volume only
// when the system names it by the target's own final path and its name (one check per folder and
// writer thread), so no object reached through a link or a mount point is ever noted.
//
// The journal is read only as data: a damaged or hostile one can name nothing outside the target and
// nothing that is not still the very object it names.
#include "payload.h"

#include "../format/onefile_format.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

namespace {
const wchar_t journal_name[] = L"" TORVEX_UNPACKING_JOURNAL_NAME;
const char journal_magic[] = "TVXJRN01";
const size_t journal_magic_size = 8;
// A journal larger than this is none a start wrote (a million records' names at most are far less).
const uint64_t journal_size_max = 256ull << 20;
enum : unsigned char { entry_file = 1, entry_directory = 2 };

struct left_entry {
    wchar_t *name;
    file_identity identity;
    bool directory;
    bool in_payload;
};

SRWLOCK journal_lock = SRWLOCK_INIT;
HANDLE journal = INVALID_HANDLE_VALUE;  // this start's, opened on its first creation
bool journal_failed = false;            // it could not be made: nothing more is tried
bool journal_active = false;            // between open_unpacking_journal and close_unpacking_journal
bool journal_is_ours = false;           // made by a start of ours: this one, or one that left it
wchar_t journal_path[path_capacity];
size_t target_units = 0;                // target_directory's length, without trailing backslashes

// Known once this start creates its first object: the target's volume serial and the target as the
// system names it (final path), against which every created object is placed.
bool target_known = false;
bool target_unknown = false;            // it could not be asked: nothing is noted
uint64_t target_volume = 0;
wchar_t target_final[path_capacity];
size_t target_final_units = 0;
size_t noted_count = 0;

typedef LONG(NTAPI *query_information_file_fn)(HANDLE, void *, void *, ULONG, ULONG);
query_information_file_fn query_information_file = NULL;
const ULONG file_internal_information = 6;

left_entry *left = NULL;                // what the journal of an earlier start names
size_t left_count = 0;
size_t match_cursor = 0;

bool open_journal_handle(DWORD disposition) {
    journal = CreateFileW(journal_path, GENERIC_READ | FILE_APPEND_DATA | DELETE, FILE_SHARE_READ, NULL, disposition,
                          FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (journal == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    // A link or a folder under the journal's name is not one this launcher made: it is left alone.
    if (!GetFileInformationByHandle(journal, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        CloseHandle(journal);
        journal = INVALID_HANDLE_VALUE;
        return false;
    }
    return true;
}

bool append(const void *data, size_t size) {
    DWORD written = 0;
    return WriteFile(journal, data, static_cast<DWORD>(size), &written, NULL) && written == size;
}

// Reads the entries of a journal a start left behind; a last entry cut short (a kill while it was
// written) is dropped.
void load_left_entries() {
    LARGE_INTEGER size;
    // Empty: a start was killed right after making it, before its first entry.
    if (GetFileSizeEx(journal, &size) && size.QuadPart == 0) {
        journal_is_ours = append(journal_magic, journal_magic_size);
        return;
    }
    if (!GetFileSizeEx(journal, &size) || size.QuadPart < static_cast<LONGLONG>(journal_magic_size) ||
        static_cast<uint64_t>(size.QuadPart) > journal_size_max) {
        return;
    }
    size_t total = static_cast<size_t>(size.QuadPart);
    unsigned char *data = static_cast<unsigned char *>(malloc(total));
    DWORD got = 0;
    if (data == NULL || !ReadFile(journal, data, static_cast<DWORD>(total), &got, NULL) || got != total ||
        memcmp(data, journal_magic, journal_magic_size) != 0) {
        free(data);
        return;
    }
    journal_is_ours = true;
    size_t capacity = 0;
    for (size_t at = journal_magic_size; at + 3 <= total;) {
        unsigned char kind = data[at];
        size_t units = load_le16(data + at + 1);
        size_t entry = 3 + 2 * units + 8 + 16;
        if ((kind != entry_file && kind != entry_directory) || units == 0 || units > entry_name_max_units || total - at < entry) break;
        if (left_count == capacity) {
            capacity = capacity == 0 ? 64 : capacity * 2;
            left_entry *grown = static_cast<left_entry *>(realloc(left, capacity * sizeof(left_entry)));
            if (grown == NULL) break;
            left = grown;
        }
        wchar_t *name = static_cast<wchar_t *>(malloc((units + 1) * sizeof(wchar_t)));
        if (name == NULL) break;
        for (size_t i = 0; i < units; ++i) name[i] = static_cast<wchar_t>(load_le16(data + at + 3 + 2 * i));
        name[units] = L'\0';
        left_entry &e = left[left_count++];
        e.name = name;
        e.directory = kind == entry_directory;
        e.in_payload = false;
        e.identity.volume = load_le64(data + at + 3 + 2 * units);
        memcpy(e.identity.file_id, data + at + 3 + 2 * units + 8, 16);
        at += entry;
    }
    free(data);
}

// The name of a path inside the target directory, or NULL when it lies elsewhere.
const wchar_t *name_inside_target(const wchar_t *path) {
    if (wcsncmp(path, target_directory, target_units) != 0 || path[target_units] != L'\\' || path[target_units + 1] == L'\0') {
        return NULL;
    }
    return path + target_units + 1;
}

bool learn_target() {
    HANDLE target = CreateFileW(target_directory, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (target == INVALID_HANDLE_VALUE) return false;
    file_identity identity;
    DWORD units = GetFinalPathNameByHandleW(target, target_final, path_capacity, FILE_NAME_NORMALIZED);
    bool known = file_identity_of(target, &identity) && units > 0 && units < path_capacity - 1;
    CloseHandle(target);
    query_information_file =
        reinterpret_cast<query_information_file_fn>(reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
    if (!known || query_information_file == NULL) return false;
    target_volume = identity.volume;
    target_final_units = units;
    while (target_final_units > 0 && target_final[target_final_units - 1] == L'\\') --target_final_units;
    target_final[target_final_units] = L'\0';
    return true;
}

// Whether the system names the object by the target's final path and name, so that it lies on the
// target's volume and was not reached through a link. Asked once per folder of names and per thread:
// the writers make the files of one folder one after another.
thread_local wchar_t placed_folder[path_capacity];
thread_local size_t placed_folder_units = 0;
thread_local bool placed_folder_known = false;

bool placed_in_target(HANDLE object, const wchar_t *name) {
    const wchar_t *last = wcsrchr(name, L'\\');
    size_t folder_units = last == NULL ? 0 : static_cast<size_t>(last - name);
    if (placed_folder_known && folder_units == placed_folder_units && wcsncmp(placed_folder, name, folder_units) == 0) {
        return true;
    }
    static thread_local wchar_t final_path[path_capacity];
    static thread_local wchar_t expected[path_capacity];
    DWORD units = GetFinalPathNameByHandleW(object, final_path, path_capacity, FILE_NAME_NORMALIZED);
    if (units == 0 || units >= path_capacity) return false;
    wide_text text = wide_text_over(expected, path_capacity);
    wide_text_append(&text, target_final);
    wide_text_append_unit(&text, L'\\');
    wide_text_append(&text, name);
    if (CompareStringOrdinal(final_path, -1, expected, -1, TRUE) != CSTR_EQUAL) return false;
    placed_folder_known = true;
    placed_folder_units = folder_units;
    wmemcpy(placed_folder, name, folder_units);
    return true;
}

// The identity removal compares with: the volume's serial and the 128-bit file ID, which on the
// volumes that keep a 64-bit file index (NTFS, FAT, and what Wine gives) is that index, zero-extended.
// Where the system's 128-bit ID is another number (ReFS), the entry matches nothing and what it names
// stays: never the other way.
bool identity_from_handle(HANDLE object, file_identity *identity) {
    struct {
        void *status;
        ULONG_PTR information;
    } io = {};
    uint64_t index = 0;
    if (query_information_file(object, &io, &index, sizeof index, file_internal_information) < 0 || index == 0) return false;
    identity->volume = target_volume;
    memset(identity->file_id, 0, sizeof identity->file_id);
    memcpy(identity->file_id, &index, sizeof index);
    return true;
}

// Appends an entry for what this start has just made (the handle that made it, or one opened on it
// without following a link), before the caller goes on to make anything else.
void note_created(const wchar_t *path, HANDLE object, unsigned char kind) {
    const wchar_t *name = name_inside_target(path);
    if (name == NULL || wcslen(name) > entry_name_max_units) return;
    AcquireSRWLockExclusive(&journal_lock);
    if (journal_active && !journal_failed && !target_known && !target_unknown) {
        target_known = learn_target();
        target_unknown = !target_known;
        if (target_unknown) trace_line("journal: the target cannot be asked for its identity: what this start makes is not noted");
    }
    if (journal_active && !journal_failed && target_known && journal == INVALID_HANDLE_VALUE) {
        journal_failed = !open_journal_handle(CREATE_NEW) || !append(journal_magic, journal_magic_size);
        if (journal_failed) trace_line("journal: %s cannot be made: what this start makes is not noted", trace_text(journal_path));
        journal_is_ours = !journal_failed;
    }
    bool ready = journal_active && !journal_failed && target_known;
    ReleaseSRWLockExclusive(&journal_lock);
    if (!ready) return;
    file_identity identity;
    if (!placed_in_target(object, name) || !identity_from_handle(object, &identity)) return;
    size_t units = wcslen(name);
    size_t size = 3 + 2 * units + 24;
    static thread_local unsigned char entry[3 + 2 * entry_name_max_units + 24];
    entry[0] = kind;
    store_le16(entry + 1, static_cast<uint16_t>(units));
    for (size_t i = 0; i < units; ++i) store_le16(entry + 3 + 2 * i, static_cast<uint16_t>(name[i]));
    store_le64(entry + 3 + 2 * units, identity.volume);
    memcpy(entry + 3 + 2 * units + 8, identity.file_id, 16);
    AcquireSRWLockExclusive(&journal_lock);
    // One call per entry: an entry is whole or cut short at the journal's end, never torn inside.
    if (journal_active && !journal_failed && journal != INVALID_HANDLE_VALUE) {
        if (append(entry, size)) {
            ++noted_count;
        } else {
            journal_failed = true;
        }
    }
    ReleaseSRWLockExclusive(&journal_lock);
}

void free_left_entries() {
    for (size_t i = 0; i < left_count; ++i) free(left[i].name);
    free(left);
    left = NULL;
    left_count = 0;
    match_cursor = 0;
}
}  // namespace

void open_unpacking_journal() {
    target_units = wcslen(target_directory);
    while (target_units > 3 && target_directory[target_units - 1] == L'\\') --target_units;
    wide_text path = wide_text_over(journal_path, path_capacity);
    wide_text_append(&path, target_directory);
    journal_path[target_units] = L'\0';
    path.length = target_units;
    wide_text_append_unit(&path, L'\\');
    wide_text_append(&path, journal_name);
    journal_failed = false;
    journal_is_ours = false;
    target_known = target_unknown = false;
    noted_count = 0;
    // One an earlier start left: what it names is weighed against this payload, and this start's own
    // creations are added to it, so that nothing is forgotten should this start fail too.
    if (open_journal_handle(OPEN_EXISTING)) {
        load_left_entries();
        // A file of that name that is no journal of ours is neither read nor added to, nor removed.
        if (!journal_is_ours) {
            CloseHandle(journal);
            journal = INVALID_HANDLE_VALUE;
            journal_failed = true;
        }
        trace_line("journal: a start that did not complete left %I64u entries", static_cast<uint64_t>(left_count));
        LARGE_INTEGER end = {};
        if (!SetFilePointerEx(journal, end, NULL, FILE_END)) journal_failed = true;
    }
    journal_active = true;
}

void journal_created_file(const wchar_t *path, HANDLE file) {
    if (journal_active) note_created(path, file, entry_file);
}

void journal_created_directory(const wchar_t *path) {
    if (!journal_active || name_inside_target(path) == NULL) return;
    // The folder was made by name; what is noted is what stands there now, a folder and no link, so
    // that nothing but an empty folder at that very place can ever be removed for it.
    HANDLE directory = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (directory == INVALID_HANDLE_VALUE) return;
    // The attributes alone: GetFileInformationByHandle asks the volume too, which under Wine costs
    // more than the folder's creation.
    FILE_BASIC_INFO info;
    if (GetFileInformationByHandleEx(directory, FileBasicInfo, &info, sizeof info) &&
        (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        note_created(path, directory, entry_directory);
    }
    CloseHandle(directory);
}

void journal_payload_name(const wchar_t *name) {
    // In the common case (a start of the same build that was cut short) the entries come in the
    // stream's order: the search goes on from the last one found.
    for (size_t step = 0; step < left_count; ++step) {
        left_entry &e = left[(match_cursor + step) % left_count];
        if (!e.directory && !e.in_payload && CompareStringOrdinal(e.name, -1, name, -1, TRUE) == CSTR_EQUAL) {
            e.in_payload = true;
            match_cursor = (match_cursor + step + 1) % left_count;
            return;
        }
    }
}

void close_unpacking_journal() {
    journal_active = false;
    size_t removed = 0, kept = 0;
    // Files first, then the folders, deepest (made last) first: a folder goes only when it is empty.
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = left_count; i-- > 0;) {
            const left_entry &e = left[i];
            if (e.in_payload || e.directory != (pass == 1)) continue;
            if (remove_made_by_failed_start(e.name, e.identity, e.directory)) {
                ++removed;
            } else {
                ++kept;
            }
        }
    }
    if (left_count != 0) {
        trace_line("journal: removed %I64u entries an earlier start made that this payload does not name, kept %I64u",
                   static_cast<uint64_t>(removed), static_cast<uint64_t>(kept));
    }
    free_left_entries();
    if (journal != INVALID_HANDLE_VALUE) {
        // Through the handle that read it: only our own journal goes.
        FILE_DISPOSITION_INFO disposition = {TRUE};
        SetFileInformationByHandle(journal, FileDispositionInfo, &disposition, sizeof disposition);
        CloseHandle(journal);
        journal = INVALID_HANDLE_VALUE;
    }
}

void let_go_of_unpacking_journal() {
    AcquireSRWLockExclusive(&journal_lock);
    // Every entry is on disk already: the journal stays, for the next start.
    if (journal_active && noted_count > 0) {
        trace_line("journal: %I64u entries of what this start made noted for the next start", static_cast<uint64_t>(noted_count));
    }
    journal_active = false;
    if (journal != INVALID_HANDLE_VALUE) CloseHandle(journal);
    journal = INVALID_HANDLE_VALUE;
    ReleaseSRWLockExclusive(&journal_lock);
}
