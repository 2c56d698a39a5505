// One launcher at a time unpacks into a given target directory, and a version that runs is known to
// every other launcher. Both rest on named objects, and the name of such an object is derived from
// what the system says the directory is (its volume and file id), never from how a path spells it:
// one folder has many spellings (8.3 short names, letter case outside ASCII, a trailing separator, a
// second drive letter from subst or a mapped drive), and two launchers of one version may well use
// two of them. A launcher that has finished unpacking could otherwise start its application while
// another one still rewrites its files, and a clean-up could remove a version that runs.
//
// The objects live in the Global\ namespace, so that a launcher in another session of the same user
// (a scheduled task, a second desktop session) counts too; mutexes need no privilege there. Where
// the system refuses a global object (an app container), the session's own namespace is used.
#include "payload.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

namespace {
HANDLE target_mutex = NULL;
bool target_locked = false;

const DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
const size_t object_name_capacity = 128;

wchar_t ascii_upper(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c; }

// The names launchers built before identities were used: a hash of the path's text. A launcher of
// such a build holds it while it runs, and its clean-up looks only for it, so this build still
// checks it and holds it as well (see hold_running_object).
void legacy_object_name(const wchar_t *directory, const wchar_t *kind, wchar_t name[object_name_capacity]) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const wchar_t *p = directory; *p != L'\0'; ++p) {
        hash = (hash ^ static_cast<uint16_t>(ascii_upper(*p))) * 0x100000001b3ull;
    }
    _snwprintf(name, object_name_capacity, L"Local\\TorvexOnefile%ls-%016llx", kind, static_cast<unsigned long long>(hash));
    name[object_name_capacity - 1] = L'\0';
}

// namespace_prefix is L"Global" or L"Local".
void object_name(const file_identity &identity, const wchar_t *namespace_prefix, const wchar_t *kind,
                 wchar_t name[object_name_capacity]) {
    wchar_t id[33];
    for (int i = 0; i < 16; ++i) _snwprintf(id + 2 * i, 3, L"%02x", identity.file_id[15 - i]);
    id[32] = L'\0';
    _snwprintf(name, object_name_capacity, L"%ls\\TorvexOnefile%ls-%016llx-%ls", namespace_prefix, kind,
               static_cast<unsigned long long>(identity.volume), id);
    name[object_name_capacity - 1] = L'\0';
}

// A mutex of this identity and kind, in the global namespace where the system allows it.
HANDLE create_identity_mutex(const file_identity &identity, const wchar_t *kind) {
    wchar_t name[object_name_capacity];
    object_name(identity, L"Global", kind, name);
    HANDLE mutex = CreateMutexW(NULL, FALSE, name);
    if (mutex != NULL) return mutex;
    trace_line("no global object for this target (error %lu): this session's namespace instead",
               static_cast<unsigned long>(GetLastError()));
    object_name(identity, L"Local", kind, name);
    return CreateMutexW(NULL, FALSE, name);
}

// Whether a mutex of this name exists. Only "there is no such object" says no: any other failure
// (access denied to another account's object, say) counts as yes.
bool mutex_exists(const wchar_t *name) {
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, name);
    if (mutex != NULL) {
        CloseHandle(mutex);
        return true;
    }
    return GetLastError() != ERROR_FILE_NOT_FOUND;
}

// The identity of the directory the path leads to now; false when there is none.
bool identity_of_path(const wchar_t *path, file_identity *identity) {
    HANDLE directory = CreateFileW(path, FILE_READ_ATTRIBUTES, share_all, NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (directory == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool known = GetFileInformationByHandle(directory, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                 file_identity_of(directory, identity);
    CloseHandle(directory);
    return known;
}

file_identity target_identity;
bool target_identity_known = false;

// The lock of launchers built before, on the path's text: a start that cannot learn its target's
// identity (the directory cannot be made) still takes turns with the others that cannot.
HANDLE legacy_target_mutex() {
    wchar_t name[object_name_capacity];
    legacy_object_name(target_directory, L"Target", name);
    return CreateMutexW(NULL, FALSE, name);
}

bool wait_for(HANDLE mutex, DWORD *waited) {
    *waited = WaitForSingleObject(mutex, INFINITE);
    return *waited == WAIT_OBJECT_0 || *waited == WAIT_ABANDONED;
}
}  // namespace

bool same_identity(const file_identity &a, const file_identity &b) {
    return a.volume == b.volume && memcmp(a.file_id, b.file_id, sizeof a.file_id) == 0;
}

bool file_identity_of(HANDLE handle, file_identity *identity) {
    memset(identity, 0, sizeof *identity);
    // The 128-bit id first: on ReFS (and so a Dev Drive) the 64-bit index is not unique. Every launcher
    // asks in the same order, so the same folder gives the same identity to all of them.
    FILE_ID_INFO id_info;
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &id_info, sizeof id_info)) {
        identity->volume = id_info.VolumeSerialNumber;
        memcpy(identity->file_id, &id_info.FileId, sizeof identity->file_id);
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) return false;
    identity->volume = info.dwVolumeSerialNumber;
    uint64_t index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    memcpy(identity->file_id, &index, sizeof index);
    return true;
}

void hold_running_object() {
    // Never closed: the system closes them when this launcher ends, however it ends.
    if (!target_identity_known || create_identity_mutex(target_identity, L"Running") == NULL) {
        trace_line("old versions: no running object for this target");
    }
    wchar_t name[object_name_capacity];
    legacy_object_name(target_directory, L"Running", name);
    CreateMutexW(NULL, FALSE, name);
}

bool target_in_use(const wchar_t *directory, const file_identity &identity) {
    wchar_t name[object_name_capacity];
    object_name(identity, L"Global", L"Running", name);
    if (mutex_exists(name)) return true;
    object_name(identity, L"Local", L"Running", name);
    if (mutex_exists(name)) return true;
    legacy_object_name(directory, L"Running", name);
    return mutex_exists(name);
}

bool try_lock_directory(const file_identity &identity, HANDLE *lock) {
    *lock = create_identity_mutex(identity, L"Target");
    if (*lock == NULL) return false;
    DWORD waited = WaitForSingleObject(*lock, 0);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return true;
    CloseHandle(*lock);
    *lock = NULL;
    return false;
}

void unlock_directory(HANDLE lock) {
    ReleaseMutex(lock);
    CloseHandle(lock);
}

void lock_target_directory() {
    ULONGLONG asked = GetTickCount64();
    DWORD waited = WAIT_FAILED;
    // The lock is named after the directory, so the directory must exist first. Making it is safe
    // without the lock: a second launcher that makes it at the same moment just finds it there.
    // After the wait the name must still lead to the same directory: a clean-up may have removed it
    // meanwhile (a start of an old version after a newer one removed it), and a new one is made.
    for (unsigned attempt = 0; attempt < 8; ++attempt) {
        // Asked first, so that a start whose target is there makes no attempt to create anything.
        if (!identity_of_path(target_directory, &target_identity) &&
            (!make_target_directory() || !identity_of_path(target_directory, &target_identity))) {
            break;
        }
        target_mutex = create_identity_mutex(target_identity, L"Target");
        if (target_mutex == NULL) break;
        target_locked = wait_for(target_mutex, &waited);
        file_identity now;
        if (!target_locked || (identity_of_path(target_directory, &now) && same_identity(now, target_identity))) {
            target_identity_known = target_locked;
            break;
        }
        trace_line("lock: the target directory was replaced while this start waited; again");
        unlock_target_directory();
    }
    if (target_mutex == NULL) {
        // Without its identity the start still takes turns with those in the same case; without any
        // mutex the launch goes on uncoordinated rather than not at all, and its first write reports
        // what is wrong with the target.
        target_mutex = legacy_target_mutex();
        if (target_mutex == NULL) return trace_line("lock unavailable: unpacking without it");
        target_locked = wait_for(target_mutex, &waited);
    }
    // An abandoned mutex (its last owner was killed mid-way) is ours now: the checksums repair
    // whatever it left.
    trace_line("lock taken after %I64u ms%s", GetTickCount64() - asked,
               waited == WAIT_ABANDONED ? " (abandoned by a launcher that was killed)" : "");
}

bool target_directory_locked() { return target_locked; }

void unlock_target_directory() {
    target_locked = false;
    if (target_mutex == NULL) return;
    ReleaseMutex(target_mutex);
    CloseHandle(target_mutex);
    target_mutex = NULL;
}
