// The one place where the launcher deletes anything. A launcher runs with its user's rights on every
// machine it reaches, and its target comes from a template one developer wrote once: a slip there must
// never cost a user a file. So this unit removes only these, and nothing else can reach it:
//
// 1. Directories this start created on the way to its target (builds made with --remove-after-exit).
//    A directory counts as created here only when CreateDirectoryW succeeded for it in this process;
//    one that already existed (a name reused, a template that climbs out of its run-unique part with
//    "..", a directory someone made in between, a link) is never ours. Right after creating it, the
//    launcher takes its identity (volume and file id) and checks that the system resolves it to the
//    very name it created, not through a link. After the application ends, the target's tree goes if
//    the target is ours; then each directory this start made above it goes, deepest first, only when
//    it is empty: a template like {TEMP}\MyApp\{RANDOM} leaves no empty MyApp behind a start that ran
//    alone, and a second launcher's folder in that MyApp is not this start's to remove. Overlapping
//    starts can leave MyApp empty (its creator ended first, and the last to end did not create it):
//    that is the price of never removing a folder one cannot prove one's own.
// 2. The quick check's record, a file of a fixed name in the target directory that torvex refuses as
//    an application's file name; and the splash's feedback file, which the launcher made itself and
//    removes only while its path leads to that very file.
// 3. Older versions of the same product (builds made with --remove-old-versions), while the
//    application runs, by any start of a version whose marker says the clean-up is still owed (the
//    start that created the version's folder wrote it so). The clean-up gives way between two
//    removals when the application ends; once a start has finished it, the marker says so and no
//    start of that version cleans up again. Each of these is required:
//    - a direct sibling of the target directory, never anything higher or elsewhere, and never
//      reached through a link or junction: a link among the siblings is removed as the link it is;
//    - it holds the marker that a launcher of this very product (same company, product and target
//      template) wrote when it unpacked there; a folder without it, or with another product's, is
//      never touched, whatever its name;
//    - the marker's file version is older than this build's: going back to an older launcher never
//      takes the newer version away (markers of earlier releases carry none and count as older);
//    - its owner is the account this launcher runs as (the user, or the administrators an elevated
//      start makes the owner): a copied marker in a folder another account made is not a version;
//    - no launcher of it is running: each running launcher of such a build holds a named object for
//      its target, named after the folder's identity (not its path, which has many spellings), and a
//      sibling whose object exists is kept. A failing removal is never taken as the sign: Windows
//      refuses to remove a running program's files, but Wine does not;
//    - no launcher of it is starting: the clean-up holds the sibling's own target lock from its
//      in-use check until the removal is over, so a start of that version either comes first (and is
//      then running) or after (and then finds the folder gone, or marked as cut short);
//    - its marker is turned into a cut-short mark first and goes last, so that a start of that old
//      version, should its launcher be started again while something of it stays, repairs it whole
//      and marks it as this product's again rather than trusting anything.
//    What cannot be removed stays, without an error; the trace says what went and what stayed, and why.
//
// Each removal has its own buffers (one small block per call), so removals never share state: the
// lock below only makes the run folder's removal happen once.
//
// Every object is deleted through a handle opened on the object itself (never what a link leads to),
// and only after that handle proves what it is: a directory of ours by its identity, anything inside
// one by the system's own final path for it, which must be the directory's followed by the listed
// name. A link or junction found inside is removed as the link it is. Wine opens what a link leads to
// even when told not to, and deleting through such a handle would remove the destination: the final
// path then names the destination, the check fails, and the link stays.
#include "payload.h"

#include "../format/onefile_format.h"

#include <aclapi.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

namespace {
struct created_directory {
    size_t length;  // its path is target_directory's first `length` units
    file_identity identity;
};
// Created top-down, so the first is the outermost. A path has at most one level per two units.
created_directory created_on_the_way[path_capacity / 2];
size_t created_count = 0;

SRWLOCK removal_lock = SRWLOCK_INIT;
bool removal_done = false;

const DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The state of one removal.
struct removal {
    wchar_t path[path_capacity];     // the entry being removed, as the launcher names it
    wchar_t final[path_capacity];    // the same entry as the system must resolve it
    wchar_t scratch[path_capacity];  // what the system says of the entry at hand
    alignas(8) unsigned char batch[64 * 1024];  // one batch of a directory listing
    unsigned long left_behind;
    // Set for the clean-up of old versions, which must give way the moment the application ends:
    // looked at before each entry, so it stops between two removals, never inside one.
    const volatile LONG *stop;
    bool stopped;
};

removal *start_removal() {
    removal *r = static_cast<removal *>(calloc(1, sizeof(removal)));
    if (r == NULL) trace_line("removal: no memory for it: nothing removed");
    return r;
}

HANDLE open_itself(const wchar_t *path, DWORD access) {
    return CreateFileW(path, access, share_all, NULL, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
}

bool final_path_of(HANDLE handle, wchar_t *out) {
    DWORD length = GetFinalPathNameByHandleW(handle, out, path_capacity, FILE_NAME_NORMALIZED);
    return length > 0 && length < path_capacity;
}

bool same_path(const wchar_t *a, const wchar_t *b) { return CompareStringOrdinal(a, -1, b, -1, TRUE) == CSTR_EQUAL; }

bool is_plain_directory(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

void set_attributes(HANDLE handle, DWORD attributes) {
    FILE_BASIC_INFO basic = {};  // times of 0 stay as they are
    basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
}

// Marks the open object for deletion. A read-only file is deleted as it is, without making it
// writable first: through a hard link the same file has other names, and those must stay as the user
// left them. Where the system has no such delete, read-only is cleared for the delete and put back on
// whatever stays: the file when the delete fails, its other names when it has some.
// (Windows 10 1809 and later; the headers offer it only to builds that require those.)
const FILE_INFO_BY_HANDLE_CLASS disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
struct disposition_flags {
    DWORD flags;
};
const DWORD disposition_delete = 0x1, disposition_ignore_read_only = 0x10;

bool delete_on_close(HANDLE handle, const BY_HANDLE_FILE_INFORMATION &info) {
    disposition_flags ignoring_read_only = {disposition_delete | disposition_ignore_read_only};
    if (SetFileInformationByHandle(handle, disposition_info_ex, &ignoring_read_only, sizeof ignoring_read_only)) return true;
    DWORD attributes = info.dwFileAttributes;
    bool cleared = false;
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        FILE_BASIC_INFO basic = {};
        DWORD without = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
        basic.FileAttributes = without != 0 ? without : FILE_ATTRIBUTE_NORMAL;
        cleared = SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic) != 0;
    }
    FILE_DISPOSITION_INFO disposition = {TRUE};
    bool deleted = SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != 0;
    if (cleared && (!deleted || info.nNumberOfLinks > 1)) set_attributes(handle, attributes);
    return deleted;
}

// Appends "\name" to the text of `length` units in buffer; false when it does not fit.
bool append_name(wchar_t *buffer, size_t length, const wchar_t *name, size_t name_length) {
    bool separator = length == 0 || buffer[length - 1] != L'\\';
    if (length + separator + name_length + 1 > path_capacity) return false;
    if (separator) buffer[length++] = L'\\';
    wmemcpy(buffer + length, name, name_length + 1);
    return true;
}

void remove_inside(removal *r, HANDLE directory, size_t length, size_t final_length, const wchar_t *last);

// Removes r->path[0, length), an entry listed in a directory already proven ours, whose final path
// must be r->final[0, final_length).
void remove_listed_entry(removal *r, size_t length, size_t final_length) {
    HANDLE entry = open_itself(r->path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_LIST_DIRECTORY);
    if (entry == INVALID_HANDLE_VALUE) {
        ++r->left_behind;
        return;
    }
    BY_HANDLE_FILE_INFORMATION info;
    bool itself = GetFileInformationByHandle(entry, &info) && final_path_of(entry, r->scratch) &&
                  same_path(r->scratch, r->final);
    if (!itself) {
        trace_line("removal: kept %s, which leads elsewhere", trace_text(r->path));
        ++r->left_behind;
    } else {
        if (is_plain_directory(info.dwFileAttributes)) remove_inside(r, entry, length, final_length, NULL);
        if (!delete_on_close(entry, info)) ++r->left_behind;
    }
    CloseHandle(entry);
}

// The names in a directory, read through its handle (listing it by path again would need sharing
// that a handle with delete access denies, and could reach another object): a heap block of
// NUL-ended names, ended by an empty one; NULL when it cannot be read whole.
wchar_t *names_in(removal *r, HANDLE directory) {
    size_t capacity = 4096, used = 0;
    wchar_t *names = static_cast<wchar_t *>(malloc(capacity * sizeof(wchar_t)));
    FILE_INFO_BY_HANDLE_CLASS next = FileIdBothDirectoryRestartInfo;
    while (names != NULL && GetFileInformationByHandleEx(directory, next, r->batch, sizeof r->batch)) {
        next = FileIdBothDirectoryInfo;
        for (size_t at = 0;;) {
            const FILE_ID_BOTH_DIR_INFO *entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO *>(r->batch + at);
            size_t length = entry->FileNameLength / sizeof(wchar_t);
            bool dots = (length == 1 && entry->FileName[0] == L'.') ||
                        (length == 2 && entry->FileName[0] == L'.' && entry->FileName[1] == L'.');
            if (!dots) {
                if (used + length + 2 > capacity) {
                    while (used + length + 2 > capacity) capacity *= 2;
                    wchar_t *grown = static_cast<wchar_t *>(realloc(names, capacity * sizeof(wchar_t)));
                    if (grown == NULL) {
                        free(names);
                        return NULL;
                    }
                    names = grown;
                }
                wmemcpy(names + used, entry->FileName, length);
                used += length;
                names[used++] = L'\0';
            }
            if (entry->NextEntryOffset == 0) break;
            at += entry->NextEntryOffset;
        }
    }
    if (names == NULL || GetLastError() != ERROR_NO_MORE_FILES) {
        free(names);
        return NULL;
    }
    names[used] = L'\0';
    return names;
}

// Removes everything in the directory r->path[0, length), proven ours and open as `directory`, but
// the entry named `last` (when given), which the caller removes once everything else is gone.
void remove_inside(removal *r, HANDLE directory, size_t length, size_t final_length, const wchar_t *last) {
    wchar_t *names = names_in(r, directory);
    if (names == NULL) {
        ++r->left_behind;
        return;
    }
    for (const wchar_t *name = names; *name != L'\0'; name += wcslen(name) + 1) {
        size_t name_length = wcslen(name);
        if (last != NULL && same_path(name, last)) continue;
        if (r->stop != NULL && *r->stop != 0) {
            r->stopped = true;
            ++r->left_behind;
            break;
        }
        if (!append_name(r->path, length, name, name_length) || !append_name(r->final, final_length, name, name_length)) {
            ++r->left_behind;
        } else {
            remove_listed_entry(r, wcslen(r->path), wcslen(r->final));
        }
        r->path[length] = L'\0';
        r->final[final_length] = L'\0';
    }
    free(names);
}

// Opens the created directory at r->path if it is still the one this start made.
HANDLE open_created(removal *r, const created_directory &made, BY_HANDLE_FILE_INFORMATION *info) {
    HANDLE directory = open_itself(r->path, DELETE | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY);
    if (directory == INVALID_HANDLE_VALUE) return NULL;
    file_identity identity;
    if (GetFileInformationByHandle(directory, info) && is_plain_directory(info->dwFileAttributes) &&
        file_identity_of(directory, &identity) && same_identity(identity, made.identity)) {
        return directory;
    }
    trace_line("removal: kept %s: it is no longer the directory this start created", trace_text(r->path));
    CloseHandle(directory);
    return NULL;
}

// target_directory without trailing backslashes (a bare "C:\" keeps its own).
size_t target_length() {
    size_t length = wcslen(target_directory);
    while (length > 3 && target_directory[length - 1] == L'\\') --length;
    return length;
}

void remove_created_directories(removal *r) {
    size_t whole = target_length();
    if (created_count == 0 || created_on_the_way[created_count - 1].length != whole) {
        trace_line("removal: this start did not create the target directory: nothing removed");
    } else {
        const created_directory &target = created_on_the_way[created_count - 1];
        copy_wide(r->path, path_capacity, target_directory);
        r->path[whole] = L'\0';
        BY_HANDLE_FILE_INFORMATION info;
        HANDLE directory = open_created(r, target, &info);
        if (directory == NULL) {
            ++r->left_behind;
        } else if (!final_path_of(directory, r->final)) {
            ++r->left_behind;
            CloseHandle(directory);
        } else {
            remove_inside(r, directory, whole, wcslen(r->final), NULL);
            if (!delete_on_close(directory, info)) ++r->left_behind;
            CloseHandle(directory);
        }
    }
    // The directories this start made above its target, deepest first, each only when empty.
    for (size_t i = created_count; i-- > 0;) {
        const created_directory &made = created_on_the_way[i];
        if (made.length == whole) continue;
        copy_wide(r->path, path_capacity, target_directory);
        r->path[made.length] = L'\0';
        BY_HANDLE_FILE_INFORMATION info;
        HANDLE directory = open_created(r, made, &info);
        if (directory == NULL) break;
        bool removed = delete_on_close(directory, info);
        CloseHandle(directory);
        if (!removed) break;  // not empty: nor is anything above it
        trace_line("removal: removed %s, which this start created empty", trace_text(r->path));
    }
}
}  // namespace

void note_directory_created(const wchar_t *path) {
    size_t length = wcslen(path);
    while (length > 3 && path[length - 1] == L'\\') --length;
    size_t whole = target_length();
    // Only the directories on the way to the target matter: whatever is inside it goes with it.
    if (length > whole || wcsncmp(path, target_directory, length) != 0) return;
    if (length < whole && target_directory[length] != L'\\') return;
    if (created_count > 0 && created_on_the_way[created_count - 1].length >= length) return;

    // Its parent as the system resolves it, followed by its own name, must be what the system makes
    // of it: otherwise something put a link in its place between the creation and this look.
    static wchar_t own[path_capacity], parent[path_capacity], expected[path_capacity];
    copy_wide(own, path_capacity, path);
    own[length] = L'\0';
    size_t cut = length;
    while (cut > 0 && own[cut - 1] != L'\\') --cut;
    if (cut == 0) return;
    wmemcpy(parent, own, cut);
    parent[cut] = L'\0';
    HANDLE parent_handle = open_itself(parent, FILE_READ_ATTRIBUTES);
    if (parent_handle == INVALID_HANDLE_VALUE) return;
    bool parent_known = final_path_of(parent_handle, expected);
    CloseHandle(parent_handle);
    size_t parent_final = wcslen(expected);
    if (!parent_known || !append_name(expected, parent_final, own + cut, length - cut)) return;

    HANDLE made = open_itself(own, FILE_READ_ATTRIBUTES);
    if (made == INVALID_HANDLE_VALUE) return;
    BY_HANDLE_FILE_INFORMATION info;
    file_identity identity;
    bool sound = GetFileInformationByHandle(made, &info) && is_plain_directory(info.dwFileAttributes) &&
                 final_path_of(made, parent) && same_path(parent, expected) && file_identity_of(made, &identity);
    CloseHandle(made);
    if (!sound) return;
    created_on_the_way[created_count++] = {length, identity};
}

void forget_directories_created() { created_count = 0; }

bool target_created_by_this_start() {
    return created_count > 0 && created_on_the_way[created_count - 1].length == target_length();
}

void remove_run_scoped_target() {
    // Once, whoever comes first: the main thread after the application's end, or the console
    // handler; the other waits here until the removal is over.
    AcquireSRWLockExclusive(&removal_lock);
    if (!removal_done) {
        removal_done = true;
        removal *r = start_removal();
        if (r != NULL) {
            remove_created_directories(r);
            if (r->left_behind == 0) {
                trace_line("removal: done");
            } else {
                trace_line("removal: done but for %lu entries kept", r->left_behind);
            }
            free(r);
        }
    }
    ReleaseSRWLockExclusive(&removal_lock);
    // An elevated start's own place may hold the run folder: it goes once that has gone.
    remove_own_place();
}

namespace {
// Opens r->path[0, length) + "\" + name, a file right there (the system resolves it to
// r->final[0, final_length) + "\" + name, not through a link), with the given access; NULL otherwise.
// r->path and r->final are left as they were.
HANDLE open_file_named(removal *r, size_t length, size_t final_length, const wchar_t *name, DWORD access,
                       BY_HANDLE_FILE_INFORMATION *info) {
    size_t name_length = wcslen(name);
    HANDLE file = INVALID_HANDLE_VALUE;
    if (append_name(r->path, length, name, name_length) && append_name(r->final, final_length, name, name_length)) {
        file = open_itself(r->path, access);
    }
    if (file != INVALID_HANDLE_VALUE &&
        !(GetFileInformationByHandle(file, info) && !(info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
          !(info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && final_path_of(file, r->scratch) &&
          same_path(r->scratch, r->final))) {
        CloseHandle(file);
        file = INVALID_HANDLE_VALUE;
    }
    r->path[length] = L'\0';
    r->final[final_length] = L'\0';
    return file == INVALID_HANDLE_VALUE ? NULL : file;
}

// Puts the target directory, as named and as the system resolves it, into r; false when it is not there.
bool start_in_target(removal *r, size_t *length, size_t *final_length) {
    copy_wide(r->path, path_capacity, target_directory);
    *length = target_length();
    r->path[*length] = L'\0';
    HANDLE directory = open_itself(r->path, FILE_READ_ATTRIBUTES);
    if (directory == INVALID_HANDLE_VALUE) return false;
    bool known = final_path_of(directory, r->final);
    CloseHandle(directory);
    *final_length = wcslen(r->final);
    return known;
}
}  // namespace

void remove_file_in_target(const wchar_t *name) {
    removal *r = start_removal();
    size_t length = 0, final_length = 0;
    BY_HANDLE_FILE_INFORMATION info;
    if (r != NULL && start_in_target(r, &length, &final_length)) {
        HANDLE file = open_file_named(r, length, final_length, name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, &info);
        if (file != NULL) {
            delete_on_close(file, info);
            CloseHandle(file);
        }
    }
    free(r);
}

void remove_own_file(const wchar_t *path, const file_identity &identity) {
    HANDLE file = open_itself(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
    if (file == INVALID_HANDLE_VALUE) return;  // gone already: the application took it as the signal
    BY_HANDLE_FILE_INFORMATION info;
    file_identity now;
    if (GetFileInformationByHandle(file, &info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && file_identity_of(file, &now) &&
        same_identity(now, identity) && delete_on_close(file, info)) {
        trace_line("removed %s", trace_text(path));
    } else {
        trace_line("kept %s: it is not the file this start made", trace_text(path));
    }
    CloseHandle(file);
}

// ---- What a start that did not complete made ------------------------------------------------------------
bool remove_made_by_failed_start(const wchar_t *name, const file_identity &identity, bool directory) {
    // Only a name a record could have had: relative, below the target, no part Windows would read as
    // another name; and none of the launcher's own files, which no start notes as made.
    static const wchar_t *const own_names[] = {L"" TORVEX_UNPACKING_JOURNAL_NAME, L"" TORVEX_CHECK_RECORD_NAME,
                                               L"" TORVEX_VERSION_MARKER_NAME};
    if (!record_name_is_sound(name, wcslen(name))) return false;
    for (const wchar_t *own : own_names) {
        if (same_path(name, own)) return false;
    }
    removal *r = start_removal();
    size_t length = 0, final_length = 0;
    bool removed = false;
    if (r != NULL && start_in_target(r, &length, &final_length)) {
        HANDLE entry = NULL;
        BY_HANDLE_FILE_INFORMATION info;
        if (!directory) {
            entry = open_file_named(r, length, final_length, name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, &info);
        } else if (append_name(r->path, length, name, wcslen(name)) && append_name(r->final, final_length, name, wcslen(name))) {
            // A folder right there, not a link, resolved by the system to the very name.
            HANDLE folder = open_itself(r->path, DELETE | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY);
            if (folder != INVALID_HANDLE_VALUE) {
                if (GetFileInformationByHandle(folder, &info) && is_plain_directory(info.dwFileAttributes) &&
                    final_path_of(folder, r->scratch) && same_path(r->scratch, r->final)) {
                    entry = folder;
                } else {
                    CloseHandle(folder);
                }
            }
        }
        r->path[length] = L'\0';
        r->final[final_length] = L'\0';
        file_identity now;
        if (entry != NULL) {
            // The very object that start made: not one put under its name since.
            removed = file_identity_of(entry, &now) && same_identity(now, identity) && delete_on_close(entry, info);
            CloseHandle(entry);
        }
        trace_line(removed ? "journal: removed %s, which a start that did not complete made"
                           : "journal: kept %s: it is not (or no longer) what a start that did not complete made, "
                             "or it cannot be removed",
                   trace_text(name));
    }
    free(r);
    return removed;
}

// ---- Old versions ------------------------------------------------------------------------------------
namespace {
const wchar_t version_marker[] = L"" TORVEX_VERSION_MARKER_NAME;
// The four numbers of a file version, one 64-bit number that orders them.
const size_t version_number_size = 8;

// The file version this build carries ("2.1.0.7"); 0 when it is not four numbers, which no build of
// torvex writes: such a launcher then counts only the versions of earlier releases' markers as older.
uint64_t own_version_number() {
    uint64_t number = 0;
    const wchar_t *p = torvex_file_version;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *p++ != L'.') return 0;
        if (*p < L'0' || *p > L'9') return 0;
        uint64_t value = 0;
        while (*p >= L'0' && *p <= L'9') {
            value = value * 10 + static_cast<uint64_t>(*p++ - L'0');
            if (value > 0xffff) return 0;
        }
        number = (number << 16) | value;
    }
    return *p == L'\0' ? number : 0;
}

// This build's marker: magic, company, product, template, then the file version (four 16-bit
// numbers, most significant first). A heap block, or NULL without memory. The magic says where the
// version is in its life: a clean-up of older versions still owed, none owed, or being removed itself.
unsigned char *marker_bytes(size_t *size) {
    const wchar_t *texts[] = {torvex_company_name, torvex_product_name, torvex_target_template};
    size_t bytes = version_marker_magic_size + version_number_size;
    for (const wchar_t *text : texts) bytes += 2 * (wcslen(text) + 1);
    unsigned char *data = static_cast<unsigned char *>(malloc(bytes));
    if (data == NULL) return NULL;
    memcpy(data, version_marker_magic, version_marker_magic_size);
    size_t at = version_marker_magic_size;
    for (const wchar_t *text : texts) {
        for (const wchar_t *p = text;; ++p) {
            store_le16(data + at, static_cast<uint16_t>(*p));
            at += 2;
            if (*p == L'\0') break;
        }
    }
    uint64_t version = own_version_number();
    for (int part = 3; part >= 0; --part) {
        store_le16(data + at, static_cast<uint16_t>(version >> (16 * part)));
        at += 2;
    }
    *size = bytes;
    return data;
}

enum marker_kind { not_this_product, product_marker, cut_short_marker, cleanup_owed_marker };

// What the open file holds: this product's marker in one of its states, or anything else. Markers
// written by earlier releases end before the version: their version is unknown (0), and they were
// written on the promise that the next version removes them.
marker_kind kind_of_marker(HANDLE file, const unsigned char *marker, size_t size, uint64_t *version = NULL) {
    LARGE_INTEGER file_size;
    size_t without_version = size - version_number_size;
    if (!GetFileSizeEx(file, &file_size)) return not_this_product;
    uint64_t found = static_cast<uint64_t>(file_size.QuadPart);
    if (found != size && found != without_version) return not_this_product;
    size_t got_size = static_cast<size_t>(found);
    unsigned char *read = static_cast<unsigned char *>(malloc(got_size));
    DWORD got = 0;
    LARGE_INTEGER start = {};
    marker_kind kind = not_this_product;
    if (read != NULL && SetFilePointerEx(file, start, NULL, FILE_BEGIN) &&
        ReadFile(file, read, static_cast<DWORD>(got_size), &got, NULL) && got == got_size &&
        memcmp(read + version_marker_magic_size, marker + version_marker_magic_size,
               without_version - version_marker_magic_size) == 0) {
        if (memcmp(read, version_marker_magic, version_marker_magic_size) == 0) kind = product_marker;
        if (memcmp(read, version_removal_magic, version_marker_magic_size) == 0) kind = cut_short_marker;
        if (memcmp(read, version_cleanup_magic, version_marker_magic_size) == 0) kind = cleanup_owed_marker;
        if (version != NULL) {
            *version = 0;
            for (size_t at = without_version; at < got_size; at += 2) *version = (*version << 16) | load_le16(read + at);
        }
    }
    free(read);
    return kind;
}

// Writes a magic over the first bytes of the open marker.
bool write_magic(HANDLE file, const char *magic) {
    LARGE_INTEGER start = {};
    DWORD written = 0;
    return SetFilePointerEx(file, start, NULL, FILE_BEGIN) &&
           WriteFile(file, magic, static_cast<DWORD>(version_marker_magic_size), &written, NULL) &&
           written == version_marker_magic_size;
}

// The marker file of the folder r->path[0, length) (resolved as r->final[0, final_length)), when it
// is a file right there holding this product's marker in any of its states; NULL otherwise.
HANDLE open_own_marker(removal *r, size_t length, size_t final_length, const unsigned char *marker, size_t marker_size,
                       DWORD access, marker_kind *kind, BY_HANDLE_FILE_INFORMATION *info, uint64_t *version = NULL) {
    HANDLE file = open_file_named(r, length, final_length, version_marker, access | GENERIC_READ, info);
    *kind = file == NULL ? not_this_product : kind_of_marker(file, marker, marker_size, version);
    if (file != NULL && *kind == not_this_product) {
        CloseHandle(file);
        file = NULL;
    }
    return file;
}

// Whether the open folder belongs to the account this launcher runs as: the user, or the
// administrators, whom an elevated start makes the owner of what it creates. A version folder that
// another account made (a copied marker is easy) is that account's business, never ours to remove.
bool owned_by_this_account(HANDLE folder) {
    PSID owner = NULL;
    PSECURITY_DESCRIPTOR descriptor = NULL;
    if (GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, NULL, NULL, NULL, &descriptor) !=
            ERROR_SUCCESS ||
        owner == NULL) {
        return false;
    }
    bool ours = false;
    HANDLE token = NULL;
    alignas(8) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        if (GetTokenInformation(token, TokenUser, user, sizeof user, &size)) {
            ours = EqualSid(owner, reinterpret_cast<TOKEN_USER *>(user)->User.Sid) != 0;
        }
        CloseHandle(token);
    }
    alignas(8) unsigned char administrators[SECURITY_MAX_SID_SIZE];
    DWORD sid_size = sizeof administrators;
    if (!ours && CreateWellKnownSid(WinBuiltinAdministratorsSid, NULL, administrators, &sid_size)) {
        ours = EqualSid(owner, administrators) != 0;
    }
    LocalFree(descriptor);
    return ours;
}

// What the clean-up of one sibling left: nothing to do there, or something a later start must finish
// (a version running or starting now, entries in use, a removal stopped when the application ended).
enum sibling_outcome { sibling_settled, sibling_owed };

// Removes the sibling at r->path[0, length) if every condition holds; says in the trace why not.
sibling_outcome remove_sibling_if_old_version(removal *r, size_t length, size_t final_length, const unsigned char *marker,
                                              size_t marker_size) {
    const wchar_t *name = r->path + length;
    while (name > r->path && name[-1] != L'\\') --name;
    HANDLE sibling = open_itself(r->path, DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY);
    if (sibling == INVALID_HANDLE_VALUE) return sibling_settled;
    BY_HANDLE_FILE_INFORMATION info;
    bool directory = GetFileInformationByHandle(sibling, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    bool itself = directory && final_path_of(sibling, r->scratch) && same_path(r->scratch, r->final);
    bool link = directory && (!itself || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT));
    if (!directory) {
        CloseHandle(sibling);  // a file beside the versions is not one
        return sibling_settled;
    }
    sibling_outcome outcome = sibling_settled;
    uint64_t own_version = own_version_number();
    // What a launcher of it would know it by: the folder the name leads to, link or not.
    file_identity identity;
    HANDLE followed = CreateFileW(r->path, FILE_READ_ATTRIBUTES, share_all, NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    bool known = followed != INVALID_HANDLE_VALUE && file_identity_of(followed, &identity);
    if (followed != INVALID_HANDLE_VALUE) CloseHandle(followed);
    HANDLE lock = NULL;
    if (!known) {
        trace_line("old versions: kept %s: the system does not say what it is", trace_text(name));
    } else if (!owned_by_this_account(sibling)) {
        trace_line("old versions: kept %s: another account made it", trace_text(name));
    } else if (!try_lock_directory(identity, &lock)) {
        trace_line("old versions: kept %s: a launcher of it is starting", trace_text(name));
        outcome = sibling_owed;
    } else if (target_in_use(r->path, identity)) {
        trace_line("old versions: kept %s: a launcher of it is running", trace_text(name));
        outcome = sibling_owed;
    } else if (link) {
        // Whatever it leads to is not ours to remove; the link itself is, when it leads to an older
        // version of this product and the system lets the link be taken on its own (Wine does not).
        // The marker is looked for through the link, and must resolve to the place the link leads to.
        marker_kind kind = not_this_product;
        uint64_t version = 0;
        BY_HANDLE_FILE_INFORMATION marker_info;
        HANDLE marker_file = NULL;
        wchar_t *sibling_final = _wcsdup(r->final);
        if (sibling_final != NULL && final_path_of(sibling, r->final)) {
            marker_file = open_own_marker(r, length, wcslen(r->final), marker, marker_size, 0, &kind, &marker_info, &version);
        }
        if (sibling_final != NULL) {
            copy_wide(r->final, path_capacity, sibling_final);
            free(sibling_final);
        }
        if (marker_file == NULL) {
            trace_line("old versions: kept %s: a link to no version of this product", trace_text(name));
        } else {
            CloseHandle(marker_file);
            if (version >= own_version && version != 0) {
                trace_line("old versions: kept %s: a link to a version no older than this one", trace_text(name));
            } else if (itself && delete_on_close(sibling, info)) {
                trace_line("old versions: removed the link %s, not what it leads to", trace_text(name));
            } else {
                trace_line("old versions: kept %s: a link this system cannot remove without what it leads to", trace_text(name));
            }
        }
    } else {
        marker_kind kind = not_this_product;
        uint64_t version = 0;
        BY_HANDLE_FILE_INFORMATION marker_info;
        HANDLE marker_file = open_own_marker(r, length, final_length, marker, marker_size,
                                             GENERIC_WRITE | DELETE | FILE_WRITE_ATTRIBUTES, &kind, &marker_info, &version);
        if (marker_file == NULL) {
            trace_line("old versions: kept %s: it holds no marker of this product", trace_text(name));
        } else if (version >= own_version && version != 0) {
            // Going back to an older launcher unpacks that version again; it never takes the newer
            // one away, so switching back and forth costs one unpacking, not one on every switch.
            trace_line("old versions: kept %s: a version no older than this one", trace_text(name));
            CloseHandle(marker_file);
        } else if (!write_magic(marker_file, version_removal_magic)) {
            trace_line("old versions: kept %s: its marker cannot be changed", trace_text(name));
            CloseHandle(marker_file);
        } else {
            r->left_behind = 0;
            remove_inside(r, sibling, length, final_length, version_marker);
            if (r->left_behind == 0 && delete_on_close(marker_file, marker_info)) {
                CloseHandle(marker_file);
                marker_file = NULL;
                if (!delete_on_close(sibling, info)) ++r->left_behind;
            }
            if (marker_file != NULL) CloseHandle(marker_file);
            if (r->left_behind == 0) {
                trace_line("old versions: removed %s", trace_text(name));
            } else if (r->stopped) {
                trace_line("old versions: stopped removing %s: the application ended; a later start finishes it",
                           trace_text(name));
                outcome = sibling_owed;
            } else {
                trace_line("old versions: removed %s but for %lu entries in use; a later start finishes it",
                           trace_text(name), r->left_behind);
                outcome = sibling_owed;
            }
        }
    }
    if (lock != NULL) unlock_directory(lock);
    CloseHandle(sibling);
    return outcome;
}

// The state of this version's own marker.
marker_kind own_marker_kind() {
    size_t marker_size = 0;
    unsigned char *marker = marker_bytes(&marker_size);
    removal *r = marker != NULL ? start_removal() : NULL;
    size_t length = 0, final_length = 0;
    marker_kind kind = not_this_product;
    if (r != NULL && start_in_target(r, &length, &final_length)) {
        BY_HANDLE_FILE_INFORMATION info;
        HANDLE file = open_own_marker(r, length, final_length, marker, marker_size, 0, &kind, &info);
        if (file != NULL) CloseHandle(file);
    }
    free(r);
    free(marker);
    return kind;
}

// Turns this version's marker from one state into another; false when it is not in `from`.
bool change_own_marker(marker_kind from, const char *to) {
    size_t size = 0;
    unsigned char *marker = marker_bytes(&size);
    removal *r = marker != NULL ? start_removal() : NULL;
    size_t length = 0, final_length = 0;
    bool ok = false;
    if (r != NULL && start_in_target(r, &length, &final_length)) {
        marker_kind kind = not_this_product;
        BY_HANDLE_FILE_INFORMATION info;
        HANDLE file = open_own_marker(r, length, final_length, marker, size, GENERIC_WRITE, &kind, &info);
        ok = file != NULL && kind == from && write_magic(file, to);
        if (file != NULL) CloseHandle(file);
    }
    free(r);
    free(marker);
    return ok;
}

// One pass over the siblings; true when nothing is left for a later start.
bool remove_old_versions(const volatile LONG *stop) {
    size_t whole = target_length();
    size_t cut = whole;
    while (cut > 0 && target_directory[cut - 1] != L'\\') --cut;
    size_t marker_size = 0;
    unsigned char *marker = cut > 1 ? marker_bytes(&marker_size) : NULL;
    removal *r = marker != NULL ? start_removal() : NULL;
    wchar_t *own_name = r != NULL ? _wcsdup(target_directory + cut) : NULL;
    bool settled = false;
    if (own_name != NULL) {
        r->stop = stop;
        own_name[whole - cut] = L'\0';
        copy_wide(r->path, path_capacity, target_directory);
        // The parent keeps its backslash when it is a drive's root.
        size_t parent_length = (cut == 3 && target_directory[1] == L':') ? cut : cut - 1;
        r->path[parent_length] = L'\0';
        HANDLE parent = open_itself(r->path, FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY);
        wchar_t *names = NULL;
        if (parent != INVALID_HANDLE_VALUE && final_path_of(parent, r->final)) names = names_in(r, parent);
        if (parent != INVALID_HANDLE_VALUE) CloseHandle(parent);
        size_t parent_final = wcslen(r->final);
        settled = names != NULL;
        for (const wchar_t *name = names; name != NULL && *name != L'\0'; name += wcslen(name) + 1) {
            if (*stop != 0) {
                settled = false;
                break;
            }
            size_t name_length = wcslen(name);
            // Its own folder is in use by this very launcher in any case, whatever its spelling.
            if (same_path(name, own_name)) continue;
            if (append_name(r->path, parent_length, name, name_length) && append_name(r->final, parent_final, name, name_length)) {
                r->stopped = false;
                if (remove_sibling_if_old_version(r, wcslen(r->path), wcslen(r->final), marker, marker_size) == sibling_owed) {
                    settled = false;
                }
            }
            r->path[parent_length] = L'\0';
            r->final[parent_final] = L'\0';
        }
        free(names);
    }
    free(own_name);
    free(r);
    free(marker);
    return settled;
}

volatile LONG stop_old_versions = 0;
HANDLE old_versions_thread = NULL;

DWORD WINAPI old_versions_main(void *) {
    // Background work: on Windows this also lowers the thread's disk priority below the application's.
    SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN);
    if (remove_old_versions(&stop_old_versions)) {
        // Once settled, this version never cleans up again, whichever versions are unpacked later.
        trace_line(change_own_marker(cleanup_owed_marker, version_marker_magic)
                       ? "old versions: clean-up done"
                       : "old versions: clean-up done, but the marker could not be changed");
    } else {
        trace_line("old versions: clean-up left to a later start of this version");
    }
    return 0;
}
}  // namespace

bool version_removal_was_cut_short() {
    bool cut_short = own_marker_kind() == cut_short_marker;
    if (cut_short) trace_line("old versions: a removal of this version was cut short: repairing it whole");
    return cut_short;
}

bool old_versions_cleanup_owed() {
    bool owed = own_marker_kind() == cleanup_owed_marker;
    if (owed) trace_line("old versions: the clean-up of older versions is still owed");
    return owed;
}

void write_version_marker(bool replacing_cut_short_removal) {
    size_t size = 0;
    unsigned char *marker = marker_bytes(&size);
    if (marker == NULL) return;
    bool ok = false;
    if (!replacing_cut_short_removal) {
        static wchar_t path[path_capacity];
        wide_text text = wide_text_over(path, path_capacity);
        wide_text_append(&text, target_directory);
        wide_text_append_unit(&text, L'\\');
        wide_text_append(&text, version_marker);
        // A new version owes the clean-up until one of its starts has finished it.
        memcpy(marker, version_cleanup_magic, version_marker_magic_size);
        // CREATE_NEW: the target is this start's own, so nothing can be there; if something is, it stays.
        ok = write_whole_file(path, marker, size, CREATE_NEW);
    } else {
        // Only the cut-short mark of this very product is turned back into its marker.
        ok = change_own_marker(cut_short_marker, version_marker_magic);
    }
    free(marker);
    trace_line(ok ? "old versions: marker written" : "old versions: the marker could not be written");
}

void begin_removing_old_versions() {
    if (old_versions_thread != NULL) return;
    old_versions_thread = CreateThread(NULL, 0, old_versions_main, NULL, 0, NULL);
    if (old_versions_thread == NULL) trace_line("old versions: no thread for the clean-up: left to a later start");
}

void finish_removing_old_versions() {
    if (old_versions_thread == NULL) return;
    InterlockedExchange(const_cast<LONG *>(&stop_old_versions), 1);
    WaitForSingleObject(old_versions_thread, INFINITE);
    CloseHandle(old_versions_thread);
    old_versions_thread = NULL;
}
