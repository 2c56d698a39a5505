// Console control events: the child shares the console and gets the same event, so it is given five
// seconds to end by itself before it is terminated. The event is never claimed, so the default
// handling then ends the launcher too.
#include "child.h"

#include "../payload/payload.h"

namespace {
const DWORD child_grace_ms = 5000;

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
}  // namespace

BOOL WINAPI console_event_handler(DWORD control_type) {
    if (!is_handled_event(control_type)) return FALSE;
    // The lock is held for as long as the handle is used, so the main thread cannot close it under us.
    lock_child_slot();
    HANDLE child = child_process_handle;
    if (child != NULL) {
        if (WaitForSingleObject(child, child_grace_ms) != WAIT_OBJECT_0) {
            TerminateProcess(child, 0);
            // Termination completes on its own time; a run-scoped target is removed only after it.
            if (torvex_launch_flags & launch_remove_after_exit) WaitForSingleObject(child, child_grace_ms);
        }
        // The default handling ends the launcher next: a run-scoped target goes now or never.
        if (torvex_launch_flags & launch_remove_after_exit) remove_run_scoped_target();
    }
    unlock_child_slot();
    return FALSE;
}
