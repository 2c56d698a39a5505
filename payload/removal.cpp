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
//    it is empty: a template like {TEMP}\MyApp\{RANDOM} leaves no empty MyApp behind, and a second
//    launcher's folder in that MyApp is not this start's to remove.
// 2. The quick check's record, a file of a fixed name in the target directory that torvex refuses as
//    an application's file name.
// 3. Other versions of the same product (builds made with --remove-old-versions), after a start that
//    created its own target directory, once the application runs. Each of these is required:
//    - a direct sibling of the target directory, never anything higher or elsewhere, and never
//      reached through a link or junction: a link among the siblings is removed as the link it is;
//    - it holds the marker that a launcher of this very product (same company, product and target
//      template) wrote when it unpacked there; a folder without it, or with another product's, is
//      never touched, whatever its name;
//    - no launcher of it is running: each running launcher of such a build holds a named object for
//      its target, and a sibling whose object exists is kept. A failing removal is never taken as the
//      sign: Windows refuses to remove a running program's files, but Wine does not;
//    - its marker goes first, so that a start of that old version, should its launcher be started
//      again, finds a damaged cache and repairs it whole rather than trusting anything.
//    What cannot be removed stays, without an error; the trace says what went and what stayed, and why.
//
// Every object is deleted through a handle opened on the object itself (never what a link leads to),
// and only after that handle proves what it is: a directory of ours by its identity, anything inside
// one by the system's own final path for it, which must be the directory's followed by the listed
// name. A link or junction found inside is removed as the link it is. Wine opens what a link leads to
// even when told not to, and deleting through such a handle would remove the destination: the final
// path then names the destination, the check fails, and the link stays.
#include "payload.h"

#include "../format/onefile_format.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

namespace {
struct created_directory {
    size_t length;  // its path is target_directory's first `length` units
    DWORD volume;
    uint64_t file_id;
};
// Created top-down, so the first is the outermost. A path has at most one level per two units.
created_directory created_on_the_way[path_capacity / 2];
size_t created_count = 0;

SRWLOCK removal_lock = SRWLOCK_INIT;
bool removal_done = false;
wchar_t removal_path[path_capacity];   // the entry being removed, as the launcher names it
wchar_t removal_final[path_capacity];  // the same entry as the system must resolve it
wchar_t scratch_final[path_capacity];
unsigned long left_behind = 0;

const DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE open_itself(const wchar_t *path, DWORD access) {
    return CreateFileW(path, access, share_all, NULL, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
}

bool final_path_of(HANDLE handle, wchar_t *out) {
    DWORD length = GetFinalPathNameByHandleW(handle, out, path_capacity, FILE_NAME_NORMALIZED);
    return length > 0 && length < path_capacity;
}

bool same_path(const wchar_t *a, const wchar_t *b) { return CompareStringOrdinal(a, -1, b, -1, TRUE) == CSTR_EQUAL; }

uint64_t file_id_of(const BY_HANDLE_FILE_INFORMATION &info) {
    return (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

bool is_plain_directory(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool delete_on_close(HANDLE handle, DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        FILE_BASIC_INFO basic = {};
        DWORD cleared = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
        basic.FileAttributes = cleared != 0 ? cleared : FILE_ATTRIBUTE_NORMAL;
        SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
    }
    FILE_DISPOSITION_INFO disposition = {TRUE};
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Appends "\name" to the text of `length` units in buffer; false when it does not fit.
bool append_name(wchar_t *buffer, size_t length, const wchar_t *name, size_t name_length) {
    bool separator = length == 0 || buffer[length - 1] != L'\\';
    if (length + separator + name_length + 1 > path_capacity) return false;
    if (separator) buffer[length++] = L'\\';
    wmemcpy(buffer + length, name, name_length + 1);
    return true;
}

void remove_inside(HANDLE directory, size_t length, size_t final_length);

// Removes removal_path[0, length), an entry listed in a directory already proven ours, whose final
// path must be removal_final[0, final_length).
void remove_listed_entry(size_t length, size_t final_length) {
    HANDLE entry = open_itself(removal_path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_LIST_DIRECTORY);
    if (entry == INVALID_HANDLE_VALUE) {
        ++left_behind;
        return;
    }
    BY_HANDLE_FILE_INFORMATION info;
    bool itself = GetFileInformationByHandle(entry, &info) && final_path_of(entry, scratch_final) &&
                  same_path(scratch_final, removal_final);
    if (!itself) {
        trace_line("removal: kept %s, which leads elsewhere", trace_text(removal_path));
        ++left_behind;
    } else {
        if (is_plain_directory(info.dwFileAttributes)) remove_inside(entry, length, final_length);
        if (!delete_on_close(entry, info.dwFileAttributes)) ++left_behind;
    }
    CloseHandle(entry);
}

// The names in a directory, read through its handle (listing it by path again would need sharing
// that a handle with delete access denies, and could reach another object): a heap block of
// NUL-ended names, ended by an empty one; NULL when it cannot be read whole.
wchar_t *names_in(HANDLE directory) {
    size_t capacity = 4096, used = 0;
    wchar_t *names = static_cast<wchar_t *>(malloc(capacity * sizeof(wchar_t)));
    alignas(8) static unsigned char batch[64 * 1024];
    FILE_INFO_BY_HANDLE_CLASS next = FileIdBothDirectoryRestartInfo;
    while (names != NULL && GetFileInformationByHandleEx(directory, next, batch, sizeof batch)) {
        next = FileIdBothDirectoryInfo;
        for (size_t at = 0;;) {
            const FILE_ID_BOTH_DIR_INFO *entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO *>(batch + at);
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

// Removes everything in the directory removal_path[0, length), proven ours and open as `directory`.
void remove_inside(HANDLE directory, size_t length, size_t final_length) {
    wchar_t *names = names_in(directory);
    if (names == NULL) {
        ++left_behind;
        return;
    }
    for (const wchar_t *name = names; *name != L'\0'; name += wcslen(name) + 1) {
        size_t name_length = wcslen(name);
        if (!append_name(removal_path, length, name, name_length) ||
            !append_name(removal_final, final_length, name, name_length)) {
            ++left_behind;
        } else {
            remove_listed_entry(wcslen(removal_path), wcslen(removal_final));
        }
        removal_path[length] = L'\0';
        removal_final[final_length] = L'\0';
    }
    free(names);
}

// Opens the created directory at removal_path if it is still the one this start made.
HANDLE open_created(const created_directory &made, BY_HANDLE_FILE_INFORMATION *info) {
    HANDLE directory = open_itself(removal_path, DELETE | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY);
    if (directory == INVALID_HANDLE_VALUE) return NULL;
    if (GetFileInformationByHandle(directory, info) && is_plain_directory(info->dwFileAttributes) &&
        info->dwVolumeSerialNumber == made.volume && file_id_of(*info) == made.file_id) {
        return directory;
    }
    trace_line("removal: kept %s: it is no longer the directory this start created", trace_text(removal_path));
    CloseHandle(directory);
    return NULL;
}

// target_directory without trailing backslashes (a bare "C:\" keeps its own).
size_t target_length() {
    size_t length = wcslen(target_directory);
    while (length > 3 && target_directory[length - 1] == L'\\') --length;
    return length;
}

void remove_created_directories() {
    size_t whole = target_length();
    if (created_count == 0 || created_on_the_way[created_count - 1].length != whole) {
        trace_line("removal: this start did not create the target directory: nothing removed");
    } else {
        const created_directory &target = created_on_the_way[created_count - 1];
        copy_wide(removal_path, path_capacity, target_directory);
        removal_path[whole] = L'\0';
        BY_HANDLE_FILE_INFORMATION info;
        HANDLE directory = open_created(target, &info);
        if (directory == NULL) {
            ++left_behind;
        } else if (!final_path_of(directory, removal_final)) {
            ++left_behind;
            CloseHandle(directory);
        } else {
            remove_inside(directory, whole, wcslen(removal_final));
            if (!delete_on_close(directory, info.dwFileAttributes)) ++left_behind;
            CloseHandle(directory);
        }
    }
    // The directories this start made above its target, deepest first, each only when empty.
    for (size_t i = created_count; i-- > 0;) {
        const created_directory &made = created_on_the_way[i];
        if (made.length == whole) continue;
        copy_wide(removal_path, path_capacity, target_directory);
        removal_path[made.length] = L'\0';
        BY_HANDLE_FILE_INFORMATION info;
        HANDLE directory = open_created(made, &info);
        if (directory == NULL) break;
        bool removed = delete_on_close(directory, info.dwFileAttributes);
        CloseHandle(directory);
        if (!removed) break;  // not empty: nor is anything above it
        trace_line("removal: removed %s, which this start created empty", trace_text(removal_path));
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
    static wchar_t own[path_capacity], parent[path_capacity];
    copy_wide(own, path_capacity, path);
    own[length] = L'\0';
    size_t cut = length;
    while (cut > 0 && own[cut - 1] != L'\\') --cut;
    if (cut == 0) return;
    wmemcpy(parent, own, cut);
    parent[cut] = L'\0';
    HANDLE parent_handle = open_itself(parent, FILE_READ_ATTRIBUTES);
    if (parent_handle == INVALID_HANDLE_VALUE) return;
    bool parent_known = final_path_of(parent_handle, scratch_final);
    CloseHandle(parent_handle);
    size_t parent_final = wcslen(scratch_final);
    if (!parent_known || !append_name(scratch_final, parent_final, own + cut, length - cut)) return;

    HANDLE made = open_itself(own, FILE_READ_ATTRIBUTES);
    if (made == INVALID_HANDLE_VALUE) return;
    BY_HANDLE_FILE_INFORMATION info;
    bool sound = GetFileInformationByHandle(made, &info) && is_plain_directory(info.dwFileAttributes) &&
                 final_path_of(made, parent) && same_path(parent, scratch_final);
    CloseHandle(made);
    if (!sound) return;
    created_on_the_way[created_count++] = {length, info.dwVolumeSerialNumber, file_id_of(info)};
}

bool target_created_by_this_start() {
    return created_count > 0 && created_on_the_way[created_count - 1].length == target_length();
}

void remove_run_scoped_target() {
    // Once, whoever comes first: the main thread after the application's end, or the console
    // handler; the other waits here until the removal is over.
    AcquireSRWLockExclusive(&removal_lock);
    if (!removal_done) {
        removal_done = true;
        remove_created_directories();
        if (left_behind == 0) {
            trace_line("removal: done");
        } else {
            trace_line("removal: done but for %lu entries kept", left_behind);
        }
    }
    ReleaseSRWLockExclusive(&removal_lock);
}

void remove_file_in_target(const wchar_t *name) {
    AcquireSRWLockExclusive(&removal_lock);
    copy_wide(removal_path, path_capacity, target_directory);
    size_t length = target_length();
    removal_path[length] = L'\0';
    HANDLE directory = open_itself(removal_path, FILE_READ_ATTRIBUTES);
    if (directory != INVALID_HANDLE_VALUE) {
        bool known = final_path_of(directory, removal_final);
        CloseHandle(directory);
        size_t name_length = wcslen(name);
        size_t final_length = wcslen(removal_final);
        if (known && append_name(removal_path, length, name, name_length) &&
            append_name(removal_final, final_length, name, name_length)) {
            HANDLE file = open_itself(removal_path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
            BY_HANDLE_FILE_INFORMATION info;
            if (file != INVALID_HANDLE_VALUE) {
                if (GetFileInformationByHandle(file, &info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                    final_path_of(file, scratch_final) && same_path(scratch_final, removal_final)) {
                    delete_on_close(file, info.dwFileAttributes);
                }
                CloseHandle(file);
            }
        }
    }
    ReleaseSRWLockExclusive(&removal_lock);
}

// ---- Old versions ------------------------------------------------------------------------------------
namespace {
const wchar_t version_marker[] = L"" TORVEX_VERSION_MARKER_NAME;

// This build's marker: magic, company, product, template. A heap block, or NULL without memory.
unsigned char *marker_bytes(size_t *size) {
    const wchar_t *texts[] = {torvex_company_name, torvex_product_name, torvex_target_template};
    size_t bytes = version_marker_magic_size;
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
    *size = bytes;
    return data;
}

// Whether the open file holds exactly these bytes and nothing more.
bool file_holds(HANDLE file, const unsigned char *bytes, size_t size) {
    LARGE_INTEGER file_size;
    if (!GetFileSizeEx(file, &file_size) || static_cast<uint64_t>(file_size.QuadPart) != size) return false;
    unsigned char *read = static_cast<unsigned char *>(malloc(size));
    DWORD got = 0;
    bool same = read != NULL && ReadFile(file, read, static_cast<DWORD>(size), &got, NULL) && got == size &&
                memcmp(read, bytes, size) == 0;
    free(read);
    return same;
}

// removal_path[0, length) names a sibling, folder_final what it resolves to. Opens the sibling's
// marker, when it is a file right there (not a link) holding this product's marker; NULL otherwise.
HANDLE open_own_marker(size_t length, const wchar_t *folder_final, const unsigned char *marker, size_t marker_size) {
    static wchar_t marker_path[path_capacity], marker_final[path_capacity];
    copy_wide(marker_path, path_capacity, removal_path);
    copy_wide(marker_final, path_capacity, folder_final);
    size_t name_length = wcslen(version_marker);
    if (!append_name(marker_path, length, version_marker, name_length) ||
        !append_name(marker_final, wcslen(marker_final), version_marker, name_length)) {
        return NULL;
    }
    HANDLE file = CreateFileW(marker_path, GENERIC_READ | DELETE | FILE_WRITE_ATTRIBUTES, share_all, NULL, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (file == INVALID_HANDLE_VALUE) return NULL;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(file, &info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        final_path_of(file, scratch_final) && same_path(scratch_final, marker_final) &&
        file_holds(file, marker, marker_size)) {
        return file;
    }
    CloseHandle(file);
    return NULL;
}

// Removes the sibling at removal_path[0, length) if every condition holds; says in the trace why not.
void remove_sibling_if_old_version(size_t length, size_t final_length, const unsigned char *marker, size_t marker_size) {
    const wchar_t *name = removal_path + length;
    while (name > removal_path && name[-1] != L'\\') --name;
    HANDLE sibling = open_itself(removal_path, DELETE | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY);
    if (sibling == INVALID_HANDLE_VALUE) return;
    BY_HANDLE_FILE_INFORMATION info;
    bool directory = GetFileInformationByHandle(sibling, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    bool itself = directory && final_path_of(sibling, scratch_final) && same_path(scratch_final, removal_final);
    bool link = directory && (!itself || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT));
    if (!directory) {
        CloseHandle(sibling);  // a file beside the versions is not one
        return;
    }
    if (target_in_use(removal_path)) {
        trace_line("old versions: kept %s: a launcher of it is running", trace_text(name));
    } else if (link) {
        // Whatever it leads to is not ours to remove; the link itself is, when it leads to a version
        // of this product and the system lets the link be taken on its own (Wine does not).
        static wchar_t destination[path_capacity];
        HANDLE marker_file =
            final_path_of(sibling, destination) ? open_own_marker(length, destination, marker, marker_size) : NULL;
        if (marker_file == NULL) {
            trace_line("old versions: kept %s: a link to no version of this product", trace_text(name));
        } else {
            CloseHandle(marker_file);
            if (itself && delete_on_close(sibling, info.dwFileAttributes)) {
                trace_line("old versions: removed the link %s, not what it leads to", trace_text(name));
            } else {
                trace_line("old versions: kept %s: a link this system cannot remove without what it leads to", trace_text(name));
            }
        }
    } else {
        HANDLE marker_file = open_own_marker(length, removal_final, marker, marker_size);
        if (marker_file == NULL) {
            trace_line("old versions: kept %s: it holds no marker of this product", trace_text(name));
        } else {
            bool marker_gone = delete_on_close(marker_file, FILE_ATTRIBUTE_NORMAL);
            CloseHandle(marker_file);
            if (!marker_gone) {
                trace_line("old versions: kept %s: its marker cannot be removed", trace_text(name));
            } else {
                left_behind = 0;
                remove_inside(sibling, length, final_length);
                if (!delete_on_close(sibling, info.dwFileAttributes)) ++left_behind;
                if (left_behind == 0) {
                    trace_line("old versions: removed %s", trace_text(name));
                } else {
                    trace_line("old versions: removed %s but for %lu entries in use; its next start repairs it",
                               trace_text(name), left_behind);
                }
            }
        }
    }
    CloseHandle(sibling);
}
}  // namespace

void write_version_marker() {
    size_t size = 0;
    unsigned char *marker = marker_bytes(&size);
    if (marker == NULL) return;
    static wchar_t path[path_capacity];
    wide_text text = wide_text_over(path, path_capacity);
    wide_text_append(&text, target_directory);
    wide_text_append_unit(&text, L'\\');
    wide_text_append(&text, version_marker);
    // CREATE_NEW: the target is this start's own, so nothing can be there; if something is, it stays.
    bool ok = write_whole_file(path, marker, size, CREATE_NEW);
    free(marker);
    trace_line(ok ? "old versions: marker written" : "old versions: the marker could not be written");
}

void remove_old_versions() {
    AcquireSRWLockExclusive(&removal_lock);
    size_t whole = target_length();
    size_t cut = whole;
    while (cut > 0 && target_directory[cut - 1] != L'\\') --cut;
    size_t marker_size = 0;
    unsigned char *marker = cut > 1 ? marker_bytes(&marker_size) : NULL;
    static wchar_t own_name[path_capacity];
    if (marker != NULL) {
        copy_wide(own_name, path_capacity, target_directory + cut);
        own_name[whole - cut] = L'\0';
        copy_wide(removal_path, path_capacity, target_directory);
        // The parent keeps its backslash when it is a drive's root.
        size_t parent_length = (cut == 3 && target_directory[1] == L':') ? cut : cut - 1;
        removal_path[parent_length] = L'\0';
        HANDLE parent = open_itself(removal_path, FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY);
        wchar_t *names = NULL;
        if (parent != INVALID_HANDLE_VALUE && final_path_of(parent, removal_final)) names = names_in(parent);
        if (parent != INVALID_HANDLE_VALUE) CloseHandle(parent);
        size_t parent_final = wcslen(removal_final);
        for (const wchar_t *name = names; name != NULL && *name != L'\0'; name += wcslen(name) + 1) {
            size_t name_length = wcslen(name);
            if (same_path(name, own_name)) continue;
            if (append_name(removal_path, parent_length, name, name_length) &&
                append_name(removal_final, parent_final, name, name_length)) {
                remove_sibling_if_old_version(wcslen(removal_path), wcslen(removal_final), marker, marker_size);
            }
            removal_path[parent_length] = L'\0';
            removal_final[parent_final] = L'\0';
        }
        free(names);
    }
    free(marker);
    ReleaseSRWLockExclusive(&removal_lock);
}
