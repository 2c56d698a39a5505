// Makes sure the directory of each entry exists, with as few file-system calls as possible: every
// directory known to exist is remembered, and missing chains are created by climbing towards the
// root and coming back down.
#include "payload.h"

#include "../templates/templates.h"

#include <stdlib.h>
#include <wchar.h>

namespace {
// The registry: every directory known to exist, and whether the current extraction made it. A hash
// set that grows, so a tree of thousands of directories is remembered whole: a directory forgotten
// would cost each of its files a probe and a CreateDirectoryW, and a "written without looking" lost.
struct known_directory {
    wchar_t *path;  // NULL: an empty slot
    uint64_t hash;
    bool made_by_this_run;
};
known_directory *registry = NULL;
size_t registry_slots = 0, registry_count = 0;
// Writer threads make the directories of files the full check finds missing while the main thread
// asks about others: every public function holds this lock (never nested: they call only the
// *_locked forms), and so do the climb's static buffers.
SRWLOCK registry_lock = SRWLOCK_INIT;
// Set once a directory could not be made because its volume is full (no space, no inode left).
volatile LONG full_volume_met = 0;

struct registry_guard {
    registry_guard() { AcquireSRWLockExclusive(&registry_lock); }
    ~registry_guard() { ReleaseSRWLockExclusive(&registry_lock); }
};

uint64_t hash_of(const wchar_t *path) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const wchar_t *p = path; *p != L'\0'; ++p) hash = (hash ^ static_cast<uint16_t>(*p)) * 0x100000001b3ull;
    return hash;
}

// The slot that holds path, or the empty slot where it would go.
known_directory *slot_of(const wchar_t *path, uint64_t hash) {
    size_t mask = registry_slots - 1;
    for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
        known_directory *slot = &registry[i];
        if (slot->path == NULL || (slot->hash == hash && wcscmp(slot->path, path) == 0)) return slot;
    }
}

// Doubles the table (kept at most half full); false without memory, and the table stays as it was.
bool grow_registry() {
    size_t slots = registry_slots == 0 ? 1024 : registry_slots * 2;
    known_directory *grown = static_cast<known_directory *>(calloc(slots, sizeof(known_directory)));
    if (grown == NULL) return false;
    known_directory *old = registry;
    size_t old_slots = registry_slots;
    registry = grown;
    registry_slots = slots;
    for (size_t i = 0; i < old_slots; ++i) {
        if (old[i].path != NULL) *slot_of(old[i].path, old[i].hash) = old[i];
    }
    free(old);
    return true;
}

known_directory *find_known(const wchar_t *path) {
    if (registry_count == 0) return NULL;
    known_directory *slot = slot_of(path, hash_of(path));
    return slot->path != NULL ? slot : NULL;
}

void remember_directory(const wchar_t *path, bool made) {
    if ((registry_count + 1) * 2 > registry_slots && !grow_registry()) return;
    uint64_t hash = hash_of(path);
    known_directory *slot = slot_of(path, hash);
    if (slot->path != NULL) {
        slot->made_by_this_run = slot->made_by_this_run || made;
        return;
    }
    // Without memory for the copy the directory is simply probed again next time.
    wchar_t *copy = _wcsdup(path);
    if (copy == NULL) return;
    *slot = {copy, hash, made};
    ++registry_count;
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

// The directory of a path (a static buffer), or NULL when it has none.
const wchar_t *containing_directory(const wchar_t *path) {
    static wchar_t containing[path_capacity];
    copy_wide(containing, path_capacity, path);
    size_t cut = last_separator(containing, wcslen(containing));
    if (cut == 0) return NULL;
    containing[cut] = L'\0';
    return containing;
}
}  // namespace

namespace {
// CreateDirectoryW, waiting out brief locks; true when the directory exists now.
bool create_directory(const wchar_t *path) {
    bool made = false;
    for (unsigned attempt = 0;; ++attempt) {
        made = create_launcher_directory(path);
        if (made || !wait_out_lock(GetLastError(), path, "creating", attempt)) break;
    }
    DWORD error = made ? 0 : GetLastError();
    if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) {
        // The file that then cannot be opened in it fails with "path not found": the reason is here.
        trace_line("directory not created, the volume is full: %s", trace_text(path));
        InterlockedExchange(&full_volume_met, 1);
        SetLastError(error);
    }
    if (!made && GetLastError() != ERROR_ALREADY_EXISTS) return false;
    if (!made) check_directory_found_on_the_way(path);
    if (made) {
        trace_line("directory created %s", trace_text(path));
        note_directory_created(path);
        journal_created_directory(path);
    }
    remember_directory(path, made);
    return true;
}

bool ensure_directory_locked(const wchar_t *path) {
    if (registry_count == 0) seed_registry();
    if (find_known(path) != NULL) return true;
    if (path[0] != L'\0' && path[1] == L':' && path[2] == L'\0') return true;  // a bare drive
    return create_directory(path);
}

void create_parent_directories_locked(const wchar_t *path);

void create_containing_directories_locked(const wchar_t *path) {
    const wchar_t *containing = containing_directory(path);
    if (containing == NULL) return;
    if (ensure_directory_locked(containing)) return;
    create_parent_directories_locked(containing);
    ensure_directory_locked(containing);
}
}  // namespace

bool directory_creation_met_a_full_volume() { return InterlockedCompareExchange(&full_volume_met, 0, 0) != 0; }

bool ensure_directory(const wchar_t *path) {
    registry_guard guard;
    return ensure_directory_locked(path);
}

bool make_target_directory() {
    registry_guard guard;
    if (registry_count == 0) seed_registry();
    if (create_directory(target_directory)) return true;
    if (GetLastError() != ERROR_PATH_NOT_FOUND) return false;
    create_parent_directories_locked(target_directory);
    return create_directory(target_directory);
}

void forget_directories_made() {
    registry_guard guard;
    for (size_t i = 0; i < registry_slots; ++i) registry[i].made_by_this_run = false;
}

// A directory this extraction created holds only what it wrote while launchers on one target take
// turns, so its entries need no look at the disk: under Wine, probing a missing file costs as much as
// creating it. Without the lock another launcher may be writing there too, so the look is taken.
bool containing_directory_made_by_this_run() {
    if (!target_directory_locked()) return false;
    registry_guard guard;
    const wchar_t *containing = containing_directory(target_path);
    if (containing == NULL) return false;
    known_directory *known = find_known(containing);
    return known != NULL && known->made_by_this_run;
}

bool containing_directory_known() {
    registry_guard guard;
    const wchar_t *containing = containing_directory(target_path);
    return containing == NULL || find_known(containing) != NULL;
}

void note_containing_directory_exists() {
    registry_guard guard;
    const wchar_t *containing = containing_directory(target_path);
    if (containing == NULL) return;
    if (registry_count == 0) seed_registry();
    remember_directory(containing, false);
}

void create_parent_directories(const wchar_t *path) {
    registry_guard guard;
    create_parent_directories_locked(path);
}

namespace {
void create_parent_directories_locked(const wchar_t *path) {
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
        if (ensure_directory_locked(climb)) {
            reached_existing = true;
            break;
        }
    }
    // Back down: every level that failed on the way up is tried once more, deepest last.
    size_t level = reached_existing ? depth - 1 : depth;
    if (reached_existing && depth > 0) climb[cuts[depth - 1]] = L'\\';
    while (level > 0) {
        ensure_directory_locked(climb);
        climb[cuts[level - 1]] = L'\\';
        --level;
    }
}

}  // namespace

void create_containing_directories() {
    registry_guard guard;
    create_containing_directories_locked(target_path);
}

void create_containing_directories_of(const wchar_t *path) {
    registry_guard guard;
    create_containing_directories_locked(path);
}
