// Makes sure the directory of each entry exists, with as few file-system calls as possible: every
// directory known to exist is remembered, and missing chains are created by climbing towards the
// root and coming back down.
#include "payload.h"

#include "../templates/templates.h"

#include <wchar.h>

namespace {
const int registry_capacity = 1024;
wchar_t *known_directories[registry_capacity];
// Whether the current extraction made the directory: nothing can be in it that it did not put there.
bool made_by_this_run[registry_capacity];
int known_directory_count = 0;

void remember_directory(const wchar_t *path, bool made) {
    if (known_directory_count >= registry_capacity) return;
    // Without memory for the copy the directory is simply probed again next time.
    wchar_t *copy = _wcsdup(path);
    if (copy == NULL) return;
    made_by_this_run[known_directory_count] = made;
    known_directories[known_directory_count++] = copy;
}

void seed_registry() {
    wchar_t home[path_capacity];
    if (!expand_template(home, L"{HOME}", path_capacity)) report_expansion_failure(L"{HOME}");
    remember_directory(home, false);
}

// Index of the last backslash at position 1 or later, or 0 when there is none.
size_t last_separator(const wchar_t *path, size_t length) {
    for (size_t i = length; i > 1; --i) {
        if (path[i - 1] == L'\\') return i - 1;
    }
    return 0;
}

// Position of the directory in the registry, or -1 when it is not known.
int known_index(const wchar_t *path) {
    for (int i = 0; i < known_directory_count; ++i) {
        if (wcscmp(known_directories[i], path) == 0) return i;
    }
    return -1;
}

// The directory of the current entry's target path (a static buffer), or NULL when it has none.
const wchar_t *containing_directory() {
    static wchar_t containing[path_capacity];
    copy_wide(containing, path_capacity, target_path);
    size_t cut = last_separator(containing, wcslen(containing));
    if (cut == 0) return NULL;
    containing[cut] = L'\0';
    return containing;
}
}  // namespace

bool ensure_directory(const wchar_t *path) {
    if (known_directory_count == 0) seed_registry();
    if (known_index(path) >= 0) return true;
    if (path[0] != L'\0' && path[1] == L':' && path[2] == L'\0') return true;  // a bare drive
    bool made = false;
    for (unsigned attempt = 0;; ++attempt) {
        made = CreateDirectoryW(path, NULL) != 0;
        if (made || !wait_out_lock(GetLastError(), path, "creating", attempt)) break;
    }
    if (!made && GetLastError() != ERROR_ALREADY_EXISTS) return false;
    if (made) {
        trace_line("directory created %s", trace_text(path));
        note_directory_created(path);
    }
    remember_directory(path, made);
    return true;
}

void forget_directories_made() {
    for (int i = 0; i < known_directory_count; ++i) made_by_this_run[i] = false;
}

// A directory this extraction created holds only what it wrote while launchers on one target take
// turns, so its entries need no look at the disk: under Wine, probing a missing file costs as much as
// creating it. Without the lock another launcher may be writing there too, so the look is taken.
bool containing_directory_made_by_this_run() {
    if (!target_directory_locked()) return false;
    const wchar_t *containing = containing_directory();
    if (containing == NULL) return false;
    int index = known_index(containing);
    return index >= 0 && made_by_this_run[index];
}

void create_parent_directories(const wchar_t *path) {
    // The climb keeps one copy of the path and the positions where it was cut, instead of one copy
    // per level on the stack, so no depth of missing ancestors can exhaust the stack.
    static wchar_t climb[path_capacity];
    static size_t cuts[path_capacity / 2];
    const size_t cut_capacity = sizeof cuts / sizeof cuts[0];
    copy_wide(climb, path_capacity, path);
    size_t length = wcslen(climb);
    size_t depth = 0;
    bool reached_existing = false;
    for (;;) {
        size_t cut = last_separator(climb, length);
        if (cut == 0) break;
        climb[cut] = L'\0';
        length = cut;
        // Runs of backslashes (a "\\?\" path is left as written) make more cuts than levels.
        if (depth >= cut_capacity) abnormal_end();
        cuts[depth++] = cut;
        if (ensure_directory(climb)) {
            reached_existing = true;
            break;
        }
    }
    // Back down: every level that failed on the way up is tried once more, deepest last.
    size_t level = reached_existing ? depth - 1 : depth;
    if (reached_existing && depth > 0) climb[cuts[depth - 1]] = L'\\';
    while (level > 0) {
        ensure_directory(climb);
        climb[cuts[level - 1]] = L'\\';
        --level;
    }
}

void create_containing_directories() {
    const wchar_t *containing = containing_directory();
    if (containing == NULL) return;
    if (ensure_directory(containing)) return;
    create_parent_directories(containing);
    ensure_directory(containing);
}
