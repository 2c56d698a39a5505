// Starts the first payload entry as the child and waits for it; while a splash is up, watches for
// the child's readiness signal (the feedback file gone) and takes the splash down.
#include "child.h"

#include "../payload/payload.h"
#include "../static_src/splash.h"

#include <shlwapi.h>
#include <stdlib.h>
#include <wchar.h>

HANDLE child_process_handle = NULL;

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
    if (!CreateProcessW(first_entry_path, child_command_line, NULL, NULL, TRUE, NORMAL_PRIORITY_CLASS, NULL, NULL,
                        &startup, &process)) {
        exit_with_system_error(message_launch_failed);
    }
    CloseHandle(process.hThread);
    trace_line("child started, process %lu: %s", static_cast<unsigned long>(process.dwProcessId), trace_text(first_entry_path));
    lock_child_slot();
    child_process_handle = process.hProcess;
    unlock_child_slot();
}

namespace {
void take_splash_down() {
    if (splash_window != NULL) {
        DestroyWindow(splash_window);
        splash_window = NULL;
    }
    splash_shown = false;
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

DWORD wait_for_child() {
    DWORD exit_code = 0;
    for (;;) {
        // Polling only while the splash waits for the feedback file to go.
        DWORD waited = wait_a_while(splash_shown ? splash_poll_interval_ms : INFINITE);
        if (!GetExitCodeProcess(child_process_handle, &exit_code)) {
            exit_code = 1;
            break;
        }
        // A child may itself end with STILL_ACTIVE; its signalled handle is what tells it has ended.
        if (exit_code != STILL_ACTIVE || waited == WAIT_OBJECT_0) break;
        if (splash_shown && !PathFileExistsW(splash_feedback_path)) {
            trace_line("ready: the feedback file is gone, splash taken down");
            take_splash_down();
        }
    }
    lock_child_slot();
    CloseHandle(child_process_handle);
    child_process_handle = NULL;
    unlock_child_slot();
    return exit_code;
}
