#include "interrupt.h"

#include "errors.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <csignal>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace torvex {

namespace {
std::atomic<bool> interrupted{false};
std::atomic<bool> at_once{false};
const char interrupted_line[] = "torvex: interrupted\n";

// What the fault handlers read: filled in by the main thread before a mapping is touched, so a
// handler only ever reads settled memory and calls nothing but the system.
struct watched_mapping {
    std::atomic<const unsigned char *> start{nullptr};
    std::size_t size = 0;
    char line[1024] = {};
};
watched_mapping watched[4];
std::filesystem::path::value_type removal_path[8192];
std::atomic<bool> removal_set{false};

void write_error_line(const char *text) {
#ifdef _WIN32
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &written, NULL);
#else
    ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
#endif
}

const watched_mapping *watching(const void *address) {
    auto at = static_cast<const unsigned char *>(address);
    for (const watched_mapping &w : watched) {
        const unsigned char *start = w.start.load();
        if (start != nullptr && at >= start && at < start + w.size) return &w;
    }
    return nullptr;
}

[[noreturn]] void end_for_lost_page(const watched_mapping &w) {
    if (removal_set.load()) {
#ifdef _WIN32
        DeleteFileW(removal_path);
#else
        unlink(removal_path);
#endif
    }
    write_error_line(w.line);
#ifdef _WIN32
    ExitProcess(exit_io);
#else
    _exit(exit_io);
#endif
}

#ifdef _WIN32
HANDLE unwound = NULL;

BOOL WINAPI on_console_event(DWORD type) {
    if (interrupted.exchange(true)) return FALSE;  // the second one: the default, which ends us
    if (at_once.load()) {
        write_error_line(interrupted_line);
        ExitProcess(exit_interrupted);
    }
    // After a close, logoff or shutdown Windows ends the process as soon as this returns: wait for
    // the main thread to unwind first (it gets a few seconds).
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && unwound != NULL) WaitForSingleObject(unwound, 4000);
    return TRUE;
}

LONG CALLBACK on_fault(EXCEPTION_POINTERS *exception) {
    const EXCEPTION_RECORD *record = exception->ExceptionRecord;
    // Windows reports a page that cannot be read as an in-page error, Wine as an access violation;
    // on a watched mapping, which is readable, both mean the file is gone.
    DWORD code = record->ExceptionCode;
    if ((code != EXCEPTION_IN_PAGE_ERROR && code != EXCEPTION_ACCESS_VIOLATION) || record->NumberParameters < 2) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    const watched_mapping *w = watching(reinterpret_cast<const void *>(record->ExceptionInformation[1]));
    if (w == nullptr) return EXCEPTION_CONTINUE_SEARCH;
    end_for_lost_page(*w);
}
#else
void on_signal(int signal_number) {
    if (interrupted.exchange(true)) {
        std::signal(signal_number, SIG_DFL);
        std::raise(signal_number);
    }
    if (at_once.load()) {
        write_error_line(interrupted_line);
        _exit(exit_interrupted);
    }
}

void on_bus_error(int, siginfo_t *info, void *) {
    const watched_mapping *w = watching(info->si_addr);
    if (w != nullptr) end_for_lost_page(*w);
    // Not a watched file: a fault of our own, which must stay the crash it is.
    signal(SIGBUS, SIG_DFL);
}
#endif
}  // namespace

void catch_interruptions() {
#ifdef _WIN32
    unwound = CreateEventW(NULL, TRUE, FALSE, NULL);
    SetConsoleCtrlHandler(on_console_event, TRUE);
    AddVectoredExceptionHandler(1, on_fault);
#else
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal_number, on_signal);
    struct sigaction bus {};
    bus.sa_sigaction = on_bus_error;
    bus.sa_flags = SA_SIGINFO;
    sigemptyset(&bus.sa_mask);
    sigaction(SIGBUS, &bus, nullptr);
#endif
}

void end_at_once_when_interrupted() {
    at_once.store(true);
    if (interrupted.load()) {
        write_error_line(interrupted_line);
        std::exit(exit_interrupted);
    }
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

void watch_mapping(const void *data, std::size_t size, const std::string &message) {
    for (watched_mapping &w : watched) {
        if (w.start.load() != nullptr) continue;
        std::string line = "torvex: " + message + "\n";
        if (line.size() >= sizeof w.line) line = line.substr(0, sizeof w.line - 2) + "\n";
        std::memcpy(w.line, line.c_str(), line.size() + 1);
        w.size = size;
        w.start.store(static_cast<const unsigned char *>(data));
        return;
    }
}

void unwatch_mapping(const void *data) {
    for (watched_mapping &w : watched) {
        if (w.start.load() == data) w.start.store(nullptr);
    }
}

void remove_on_fault(const std::filesystem::path &path) {
    const auto &text = path.native();
    if (text.size() >= std::size(removal_path)) return;  // not removable from the handler; unwinding still removes it
    removal_set.store(false);
    std::copy(text.begin(), text.end(), removal_path);
    removal_path[text.size()] = 0;
    removal_set.store(true);
}

void keep_on_fault(const std::filesystem::path &path) {
    if (path.native() == removal_path) removal_set.store(false);
}

}  // namespace torvex
