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
}  // namespace

void lock_target_directory() {
    // Windows file names ignore case, so the same directory spelled differently must map to one name.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const wchar_t *p = target_directory; *p != L'\0'; ++p) {
        hash = (hash ^ static_cast<uint16_t>(ascii_upper(*p))) * 0x100000001b3ull;
    }
    wchar_t name[64];
    _snwprintf(name, 64, L"Local\\TorvexOnefileTarget-%016llx", static_cast<unsigned long long>(hash));
    name[63] = L'\0';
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
