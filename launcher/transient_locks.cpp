// Waiting out brief locks. On Windows, on-access scanners and indexers open freshly written files
// (and programs about to start) for a moment, often without sharing; a start that meets such a lock
// waits and tries again instead of failing. The waits grow from a few milliseconds to half a second
// and share one budget for the whole start, so a lock that is not brief (an application holding its
// own files) still ends the start with its message, a bounded time later. Nothing is paid unless a
// call has already failed. Writer threads wait per file too, against the same budget; only the main
// thread answers the splash and acts on console events, and a writer gives up once the writers stop.
#include "launcher.h"

#include "../payload/payload.h"
#include "../static_src/splash.h"

namespace {
const ULONGLONG budget_ms = lock_budget_ms;
const DWORD first_wait_ms = 10;
const DWORD longest_wait_ms = 500;
ULONGLONG spent_ms = 0;
SRWLOCK budget_lock = SRWLOCK_INIT;

ULONGLONG budget_spent() {
    AcquireSRWLockShared(&budget_lock);
    ULONGLONG spent = spent_ms;
    ReleaseSRWLockShared(&budget_lock);
    return spent;
}

// A writer thread sleeps in short slices, so that a failure elsewhere does not wait for it.
void wait_on_writer(DWORD milliseconds) {
    ULONGLONG end = GetTickCount64() + milliseconds;
    for (ULONGLONG now = GetTickCount64(); now < end && !unpack_workers_stopping(); now = GetTickCount64()) {
        DWORD left = static_cast<DWORD>(end - now);
        Sleep(left < 30 ? left : 30);
    }
}

// Sleeps, answering the splash's messages (and taking it down when its time-out passes) meanwhile.
void wait_answering_splash(DWORD milliseconds) {
    ULONGLONG end = GetTickCount64() + milliseconds;
    for (ULONGLONG now = GetTickCount64(); now < end; now = GetTickCount64()) {
        DWORD left = static_cast<DWORD>(end - now);
        if (splash_window == NULL) {
            Sleep(left);
            continue;
        }
        MsgWaitForMultipleObjects(0, NULL, FALSE, left < 30 ? left : 30, QS_ALLINPUT);
        answer_splash_messages_now();
        take_splash_down_when_timed_out();
    }
}

}  // namespace

bool wait_answering_splash_for(HANDLE object, DWORD milliseconds) {
    if (splash_window == NULL) return WaitForSingleObject(object, milliseconds) == WAIT_OBJECT_0;
    // A message sent to the splash ends the wait at once, and is answered before the next one.
    DWORD woken = MsgWaitForMultipleObjects(1, &object, FALSE, milliseconds, QS_ALLINPUT);
    answer_splash_messages_now();
    take_splash_down_when_timed_out();
    return woken == WAIT_OBJECT_0 || WaitForSingleObject(object, 0) == WAIT_OBJECT_0;
}

namespace {
// Access denied is also what a file that is being deleted, or that a scanner has opened in a
// certain way, gives; a file that cannot be there (its directory refuses us) or that is read-only
// gives it for good.
bool denied_for_a_moment(const wchar_t *path) {
    DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        return error == ERROR_ACCESS_DENIED || error == ERROR_DELETE_PENDING || error == ERROR_SHARING_VIOLATION;
    }
    return !(attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY));
}
}  // namespace

bool is_transient_lock(DWORD error, const wchar_t *path) {
    switch (error) {
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_DELETE_PENDING: return true;
        case ERROR_ACCESS_DENIED: return denied_for_a_moment(path);
        default: return false;
    }
}

bool wait_out_lock(DWORD error, const wchar_t *path, const char *what, unsigned attempt) {
    bool transient = is_transient_lock(error, path);
    bool writer = on_unpack_worker();
    ULONGLONG spent = budget_spent();
    if (!transient || spent >= budget_ms || (writer && unpack_workers_stopping())) {
        if (transient) {
            trace_line("locked: %s %s (error %lu) outlasted the %I64u ms this start waits", what, trace_text(path),
                       static_cast<unsigned long>(error), budget_ms);
        }
        SetLastError(error);
        return false;
    }
    DWORD wait = attempt >= 6 ? longest_wait_ms : first_wait_ms << attempt;
    if (wait > longest_wait_ms) wait = longest_wait_ms;
    if (wait > budget_ms - spent) wait = static_cast<DWORD>(budget_ms - spent);
    trace_line("locked: %s %s (error %lu), waiting %lu ms, %I64u of %I64u ms spent", what, trace_text(path),
               static_cast<unsigned long>(error), static_cast<unsigned long>(wait), spent, budget_ms);
    ULONGLONG start = GetTickCount64();
    if (writer) {
        wait_on_writer(wait);
    } else {
        wait_answering_splash(wait);
    }
    AcquireSRWLockExclusive(&budget_lock);
    spent_ms += GetTickCount64() - start;
    ReleaseSRWLockExclusive(&budget_lock);
    // The main thread acts on a console event here; a writer leaves it to the main thread (it ends
    // the writers first), and gives up when they are stopping.
    if (writer) {
        SetLastError(error);
        return !unpack_workers_stopping();
    }
    if (unpack_workers_running() && start_interrupted()) end_unpacking_interrupted();
    end_if_interrupted();
    SetLastError(error);
    return true;
}
