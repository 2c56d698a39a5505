// Console control events. The application shares the console and gets the same event, so what an
// event means is the application's to decide: for Ctrl+C and Ctrl+Break the launcher claims the event
// and goes on waiting, and ends with the application's exit code whenever the application ends (a
// REPL that cancels a line carries on; a tool whose handler exits with 130 gives 130). Close, logoff
// and shutdown are different: Windows ends the launcher soon after them, so the application gets five
// seconds to end by itself and is then terminated.
//
// Before the application exists (while unpacking), an event ends the launcher at once with the code
// Windows' default handling gives (STATUS_CONTROL_C_EXIT), so that a script can tell an interrupted
// first start from a successful one; Wine's default handling would end it with 0. The handler ends the
// process itself, with TerminateProcess, which needs no lock: the default handling's ExitProcess takes
// the loader lock from the console's control thread, while the main thread may hold that lock, loading
// a delay-loaded system DLL, and wait for the console, and then neither ever goes on. For the same
// reason the handler is registered first thing, before anything is loaded on first use. A run-scoped
// target must not stay behind half written, so builds made with --remove-after-exit instead let the
// main thread stop between two chunks, remove what this start created and end, once they can have
// created one. Whatever the moment, a run-scoped target is removed before the launcher ends.
#include "child.h"

#include "../payload/payload.h"
#include "../static_src/splash.h"

namespace {
const DWORD child_grace_ms = 5000;
// How long a close event waits for the main thread to stop unpacking and remove the target.
const DWORD stop_grace_ms = 5000;
// STATUS_CONTROL_C_EXIT: what the default handling of an event ends a process with.
const UINT interrupted_exit_code = 0xC000013Au;

volatile LONG interrupted = 0;
// Set by prepare_console_events: from then on a run-scoped start may have made its target.
volatile LONG start_prepared = 0;
HANDLE stopped = NULL;  // set by the main thread once it has acted on an interruption

bool is_handled_event(DWORD control_type) {
    switch (control_type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: return true;
        default: return false;
    }
}

bool run_scoped() { return (torvex_launch_flags & launch_remove_after_exit) != 0; }

// Nothing of the application runs and nothing this start made must be removed: the process ends now.
[[noreturn]] void end_start_now() {
    trace_line("interrupted by a console event before the application started: exit code 0x%08lx",
               static_cast<unsigned long>(interrupted_exit_code));
    erase_progress_line_without_waiting();
    remove_splash_feedback_file();
    TerminateProcess(GetCurrentProcess(), interrupted_exit_code);
    ExitProcess(interrupted_exit_code);  // not reached: TerminateProcess of the calling process returns only on failure
}

// Close, logoff, shutdown: the application has five seconds, then it is terminated.
void end_child_within_grace(HANDLE child) {
    if (WaitForSingleObject(child, child_grace_ms) != WAIT_OBJECT_0) {
        TerminateProcess(child, 0);
        // Termination completes on its own time; a run-scoped target is removed only after it.
        if (run_scoped()) WaitForSingleObject(child, child_grace_ms);
    }
}
}  // namespace

void prepare_console_events() {
    if (run_scoped()) stopped = CreateEventW(NULL, TRUE, FALSE, NULL);
    InterlockedExchange(&start_prepared, 1);
}

void end_if_interrupted() {
    if (InterlockedCompareExchange(&interrupted, 0, 0) == 0) return;
    trace_line("interrupted by a console event before the application started: exit code 0x%08lx",
               static_cast<unsigned long>(interrupted_exit_code));
    erase_progress_line();
    remove_splash_feedback_file();
    // Nothing of this start's may be open when its run folder goes.
    let_go_of_unpacking_journal();
    remove_run_scoped_target();
    if (stopped != NULL) SetEvent(stopped);
    ExitProcess(interrupted_exit_code);
}

bool start_interrupted() { return InterlockedCompareExchange(&interrupted, 0, 0) != 0; }

BOOL WINAPI console_event_handler(DWORD control_type) {
    if (!is_handled_event(control_type)) return FALSE;
    if (InterlockedCompareExchange(&start_prepared, 0, 0) == 0) end_start_now();
    bool claim = control_type == CTRL_C_EVENT || control_type == CTRL_BREAK_EVENT;
    // The lock is held for as long as the handle is used, so the main thread cannot close it under us.
    lock_child_slot();
    child_phase phase = child_state;
    if (phase == child_running) {
        if (!claim) end_child_within_grace(child_process_handle);
        unlock_child_slot();
        // Ctrl+C: the main thread goes on waiting for the application and ends with its code.
        if (claim) return TRUE;
        // Windows ends the launcher soon after a close: the target goes first.
        remove_splash_feedback_file();
        if (run_scoped()) remove_run_scoped_target();
        return FALSE;
    }
    if (phase == child_ended) {
        unlock_child_slot();
        // The main thread is removing the target or returning the code: Ctrl+C lets it finish; a close
        // waits here until the removal is over, whoever does it.
        if (claim) return TRUE;
        remove_splash_feedback_file();
        if (run_scoped()) remove_run_scoped_target();
        return FALSE;
    }
    // No application yet: the launch has not happened and now will not.
    if (!run_scoped()) {
        unlock_child_slot();
        end_start_now();
    }
    InterlockedExchange(&interrupted, 1);
    unlock_child_slot();
    if (claim) return TRUE;
    // Returning from a close ends the process: first let the main thread stop and remove the target.
    if (stopped != NULL) WaitForSingleObject(stopped, stop_grace_ms);
    return FALSE;
}
