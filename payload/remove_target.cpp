// Removing a run-scoped target directory once the application has ended (builds made with
// --remove-after-exit, whose target is new for every run). Everything below the target goes, and
// nothing outside it: a link or junction inside is removed itself, never followed. What cannot be
// removed (a file a process the application left running still holds) stays, without an error.
#include "payload.h"

#include "../format/onefile_format.h"

#include <stdlib.h>
#include <wchar.h>

namespace {
SRWLOCK removal_lock = SRWLOCK_INIT;
bool removal_done = false;
wchar_t removal_path[path_capacity];
size_t left_behind = 0;

void remove_entry(size_t length, DWORD attributes);

// Empties the directory whose path is removal_path[0, length).
void empty_directory(size_t length) {
    if (length + 3 > path_capacity) {
        ++left_behind;
        return;
    }
    wcscpy(removal_path + length, L"\\*");
    // On the heap: one level of a deep tree costs the stack only a few words.
    WIN32_FIND_DATAW *found = static_cast<WIN32_FIND_DATAW *>(malloc(sizeof(WIN32_FIND_DATAW)));
    if (found == NULL) {
        ++left_behind;
        return;
    }
    HANDLE listing = FindFirstFileExW(removal_path, FindExInfoBasic, found, FindExSearchNameMatch, NULL, 0);
    removal_path[length] = L'\0';
    if (listing != INVALID_HANDLE_VALUE) {
        do {
            const wchar_t *name = found->cFileName;
            if (wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0) continue;
            size_t name_length = wcslen(name);
            if (length + 1 + name_length + 1 > path_capacity) {
                ++left_behind;
                continue;
            }
            removal_path[length] = L'\\';
            wmemcpy(removal_path + length + 1, name, name_length + 1);
            remove_entry(length + 1 + name_length, found->dwFileAttributes);
            removal_path[length] = L'\0';
        } while (FindNextFileW(listing, found));
        FindClose(listing);
    }
    free(found);
}

// Removes removal_path[0, length), which has these attributes.
void remove_entry(size_t length, DWORD attributes) {
    removal_path[length] = L'\0';
    if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(removal_path, attributes & ~FILE_ATTRIBUTE_READONLY);
    bool removed;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        // A junction or a directory link is removed as the link it is: its destination is not ours.
        if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) empty_directory(length);
        removal_path[length] = L'\0';
        removed = RemoveDirectoryW(removal_path) != 0;
    } else {
        removed = DeleteFileW(removal_path) != 0;
    }
    if (!removed) ++left_behind;
}
}  // namespace

void remove_target_directory() {
    // Once, whoever comes first: the main thread after the application's end, or the console
    // handler after Ctrl+C; the other waits here until the removal is over.
    AcquireSRWLockExclusive(&removal_lock);
    if (!removal_done) {
        removal_done = true;
        copy_wide(removal_path, path_capacity, target_directory);
        DWORD attributes = GetFileAttributesW(removal_path);
        if (attributes != INVALID_FILE_ATTRIBUTES) remove_entry(wcslen(removal_path), attributes);
        if (left_behind == 0) {
            trace_line("target directory removed");
        } else {
            trace_line("target directory removed but for %lu entries still in use", static_cast<unsigned long>(left_behind));
        }
    }
    ReleaseSRWLockExclusive(&removal_lock);
}
