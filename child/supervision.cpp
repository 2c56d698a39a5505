// Starts the first payload entry as the child and waits for it; while a splash is up, watches for
// the child's readiness signal (the feedback file gone) and takes the splash down.
#include "child.h"

#include "../payload/payload.h"
#include "../static_src/splash.h"

#include <shlwapi.h>
#include <stdlib.h>
#include <wchar.h>

HANDLE child_process_handle = NULL;
DWORD child_process_id = 0;
child_phase child_state = child_not_started;

namespace {
SRWLOCK child_slot_lock = SRWLOCK_INIT;
wchar_t launcher_directory[path_capacity + 1];
const DWORD splash_poll_interval_ms = 50;
}  // namespace

void lock_child_slot() { AcquireSRWLockExclusive(&child_slot_lock); }
void unlock_child_slot() { ReleaseSRWLockExclusive(&child_slot_lock); }

void launch_child(const wchar_t *argument0) {
    launcher_directory[0] = L'\0';
    GetModuleFileNameW(NULL, launcher_directory, path_capacity + 1);
    wchar_t *last_separator = wcsrchr(launcher_directory, L'\\');
    if (last_separator != NULL) *last_separator = L'\0';
    set_env_var("TORVEX_ONEFILE_DIRECTORY", launcher_directory);
    set_env_var("TORVEX_ORIGINAL_ARGV0", argument0);

    STARTUPINFOW startup = {};
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.cb = sizeof startup;

    build_child_command_line();

    PROCESS_INFORMATION process = {};
    const DWORD error_elevation_required = 740;  // ERROR_ELEVATION_REQUIRED, which MinGW's headers lack
    // Started under the slot lock: a console event that comes meanwhile waits until the application
    // exists, and is then the application's as much as ours.
    for (unsigned attempt = 0;; ++attempt) {
        lock_child_slot();
        if (start_interrupted()) {
            unlock_child_slot();
            end_if_interrupted();
        }
        if (CreateProcessW(first_entry_path, child_command_line, NULL, NULL, TRUE, NORMAL_PRIORITY_CLASS, NULL, NULL,
                           &startup, &process)) {
            break;
        }
        DWORD error = GetLastError();
        // Never wait holding the slot: a console event must be able to end the launcher meanwhile.
        unlock_child_slot();
        // Its manifest asks for elevation and this start has none: the system's text for it ("The
        // requested operation requires elevation") says nothing of what to do.
        if (error == error_elevation_required) exit_needs_administrator();
        if (!wait_out_lock(error, first_entry_path, "starting", attempt)) exit_with_system_error_about(message_launch_failed, first_entry_path);
    }
    child_process_handle = process.hProcess;
    child_state = child_running;
    unlock_child_slot();
    CloseHandle(process.hThread);
    child_process_id = process.dwProcessId;
    trace_line("child started, process %lu: %s", static_cast<unsigned long>(process.dwProcessId), trace_text(first_entry_path));
}

namespace {
BOOL CALLBACK find_child_window(HWND window, LPARAM found) {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != child_process_id || !IsWindowVisible(window)) return TRUE;
    *reinterpret_cast<bool *>(found) = true;
    return FALSE;
}

// Whether the application shows a top-level window: an application that knows nothing of the
// feedback file is ready once it does.
bool child_shows_a_window() {
    bool found = false;
    EnumWindows(find_child_window, reinterpret_cast<LPARAM>(&found));
    return found;
}

// Whether something is still to be watched for while the splash is up.
bool splash_watched() {
    return splash_window != NULL &&
           (splash_shown || (torvex_launch_flags & launch_splash_until_window) != 0 || torvex_splash_timeout_ms != 0);
}

// Waits for the child for at most `interval` milliseconds. While the splash window exists, its
// messages wake the wait and are answered, so the window never looks hung to the system.
DWORD wait_a_while(DWORD interval) {
    if (splash_window == NULL) return WaitForSingleObject(child_process_handle, interval);
    DWORD waited = MsgWaitForMultipleObjects(1, &child_process_handle, FALSE, interval, QS_ALLINPUT);
    if (waited == WAIT_OBJECT_0 + 1) {
        answer_splash_messages_now();
        // Only a signalled child handle ends the wait; the caller looks again.
        waited = WAIT_TIMEOUT;
    }
    return waited;
}
}  // namespace

DWORD wait_for_child(void (*when_idle)()) {
    DWORD exit_code = 0;
    for (;;) {
        // Polling only while the splash waits for the application to be ready.
        bool watching = splash_watched();
        if (!watching && when_idle != NULL) {
            when_idle();
            when_idle = NULL;
        }
        DWORD waited = wait_a_while(watching ? splash_poll_interval_ms : INFINITE);
        if (!GetExitCodeProcess(child_process_handle, &exit_code)) {
            exit_code = 1;
            break;
        }
        // A child may itself end with STILL_ACTIVE; its signalled handle is what tells it has ended.
        if (exit_code != STILL_ACTIVE || waited == WAIT_OBJECT_0) break;
        if (splash_shown && !PathFileExistsW(splash_feedback_path)) {
            take_splash_down("ready: the feedback file is gone, splash taken down");
        } else if (splash_window != NULL && (torvex_launch_flags & launch_splash_until_window) && child_shows_a_window()) {
            take_splash_down("ready: the application shows a window, splash taken down");
        } else if (splash_window != NULL) {
            take_splash_down_when_timed_out();
        }
    }
    lock_child_slot();
    CloseHandle(child_process_handle);
    child_process_handle = NULL;
    child_state = child_ended;
    unlock_child_slot();
    // The application ended while the splash was still watched: the idle work is still owed.
    if (when_idle != NULL) when_idle();
    return exit_code;
}
