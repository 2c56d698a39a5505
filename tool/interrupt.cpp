#include "interrupt.h"

#include "errors.h"

#include <atomic>
#include <csignal>

#ifdef _WIN32
#include <windows.h>
#endif

namespace torvex {

namespace {
std::atomic<bool> interrupted{false};

#ifdef _WIN32
HANDLE unwound = NULL;

BOOL WINAPI on_console_event(DWORD type) {
    if (interrupted.exchange(true)) return FALSE;  // the second one: the default, which ends us
    // After a close, logoff or shutdown Windows ends the process as soon as this returns: wait for
    // the main thread to unwind first (it gets a few seconds).
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && unwound != NULL) WaitForSingleObject(unwound, 4000);
    return TRUE;
}
#else
void on_signal(int signal_number) {
    if (interrupted.exchange(true)) {
        std::signal(signal_number, SIG_DFL);
        std::raise(signal_number);
    }
}
#endif
}  // namespace

void catch_interruptions() {
#ifdef _WIN32
    unwound = CreateEventW(NULL, TRUE, FALSE, NULL);
    SetConsoleCtrlHandler(on_console_event, TRUE);
#else
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal_number, on_signal);
#endif
}

void stop_if_interrupted() {
    if (interrupted.load(std::memory_order_relaxed)) {
        throw failure(exit_interrupted, "interrupted: nothing of this run is left behind");
    }
}

bool interrupted_now() { return interrupted.load(std::memory_order_relaxed); }

void interruption_handled() {
#ifdef _WIN32
    if (unwound != NULL) SetEvent(unwound);
#endif
}

}  // namespace torvex
