// Waiting out brief locks. On Windows, on-access scanners and indexers open freshly written files
// (and programs about to start) for a moment, often without sharing; a start that meets such a lock
// waits and tries again instead of failing. The waits grow from a few milliseconds to half a second
// and share one budget for the whole start, so a lock that is not brief (an application holding its
// own files) still ends the start with its message, a bounded time later. Nothing is paid unless a
// call has already failed.
#include "launcher.h"

#include "../static_src/splash.h"

namespace {
const ULONGLONG budget_ms = lock_budget_ms;
const DWORD first_wait_ms = 10;
const DWORD longest_wait_ms = 500;
ULONGLONG spent_ms = 0;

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
    if (!transient || spent_ms >= budget_ms) {
        if (transient) {
            trace_line("locked: %s %s (error %lu) outlasted the %I64u ms this start waits", what, trace_text(path),
                       static_cast<unsigned long>(error), budget_ms);
        }
        SetLastError(error);
        return false;
    }
    DWORD wait = attempt >= 6 ? longest_wait_ms : first_wait_ms << attempt;
    if (wait > longest_wait_ms) wait = longest_wait_ms;
    if (wait > budget_ms - spent_ms) wait = static_cast<DWORD>(budget_ms - spent_ms);
    trace_line("locked: %s %s (error %lu), waiting %lu ms, %I64u of %I64u ms spent", what, trace_text(path),
               static_cast<unsigned long>(error), static_cast<unsigned long>(wait), spent_ms, budget_ms);
    ULONGLONG start = GetTickCount64();
    wait_answering_splash(wait);
    spent_ms += GetTickCount64() - start;
    end_if_interrupted();
    SetLastError(error);
    return true;
}
