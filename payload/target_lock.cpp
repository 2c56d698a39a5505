// One launcher at a time unpacks into a given target directory. Without this, a launcher that has
// finished could start its application while another one is still truncating and rewriting the
// files that application is about to load. The lock is a named mutex whose name is derived from the
// target directory; a later launcher waits, then finds everything in place and writes nothing.
#include "payload.h"

#include <stdio.h>

namespace {
HANDLE target_mutex = NULL;
bool target_locked = false;

wchar_t ascii_upper(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c; }

// The name of a named object for a target directory: kind, then a hash of the path. Windows file
// names ignore case, so the same directory spelled differently must map to one name.
void object_name(const wchar_t *directory, const wchar_t *kind, wchar_t name[80]) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const wchar_t *p = directory; *p != L'\0'; ++p) {
        hash = (hash ^ static_cast<uint16_t>(ascii_upper(*p))) * 0x100000001b3ull;
    }
    _snwprintf(name, 80, L"Local\\TorvexOnefile%ls-%016llx", kind, static_cast<unsigned long long>(hash));
    name[79] = L'\0';
}
}  // namespace

void hold_running_object() {
    wchar_t name[80];
    object_name(target_directory, L"Running", name);
    // Never closed: the system closes it when this launcher ends, however it ends.
    if (CreateMutexW(NULL, FALSE, name) == NULL) trace_line("old versions: no running object for this target");
}

bool target_in_use(const wchar_t *directory) {
    wchar_t name[80];
    object_name(directory, L"Running", name);
    HANDLE running = OpenMutexW(SYNCHRONIZE, FALSE, name);
    if (running != NULL) {
        CloseHandle(running);
        return true;
    }
    // Only "there is no such object" means that nothing runs; any other failure keeps the folder.
    return GetLastError() != ERROR_FILE_NOT_FOUND;
}

void lock_target_directory() {
    wchar_t name[80];
    object_name(target_directory, L"Target", name);
    target_mutex = CreateMutexW(NULL, FALSE, name);
    // Without a mutex the launch goes on uncoordinated rather than not at all. An abandoned mutex
    // (its last owner was killed mid-way) is ours now: the checksums repair whatever it left.
    if (target_mutex == NULL) return trace_line("lock unavailable: unpacking without it");
    ULONGLONG asked = GetTickCount64();
    DWORD waited = WaitForSingleObject(target_mutex, INFINITE);
    target_locked = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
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
