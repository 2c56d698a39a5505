// The start-up trace: when TORVEX_ONEFILE_TRACE names a file, every step of a start appends one line
// to it, "<microseconds since the launcher started> <what happened>", so a user can see why a start
// was slow and what it rewrote. Unset, each trace point costs one test of a flag.
#include "launcher.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

bool trace_enabled = false;

namespace {
HANDLE trace_file = INVALID_HANDLE_VALUE;
LARGE_INTEGER trace_start, trace_frequency;
char trace_line_buffer[3 * path_capacity + 256];
// Writer threads trace too: one line at a time through the one buffer.
SRWLOCK trace_lock = SRWLOCK_INIT;
}  // namespace

void trace_open() {
    wchar_t *path = get_env_var("TORVEX_ONEFILE_TRACE");
    if (path == NULL) return;
    // Appended to, so the traces of several starts follow one another; shared, so a running
    // application or another launcher can write there too.
    trace_file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    free(path);
    if (trace_file == INVALID_HANDLE_VALUE) return;  // a trace is a help, never a reason to fail
    QueryPerformanceFrequency(&trace_frequency);
    QueryPerformanceCounter(&trace_start);
    trace_enabled = true;
    SYSTEMTIME now;
    GetSystemTime(&now);
    trace_line("start %04u-%02u-%02uT%02u:%02u:%02uZ process %lu", now.wYear, now.wMonth, now.wDay, now.wHour,
               now.wMinute, now.wSecond, static_cast<unsigned long>(GetCurrentProcessId()));
}

void trace_line(const char *format, ...) {
    if (!trace_enabled) return;
    DWORD last_error = GetLastError();
    AcquireSRWLockExclusive(&trace_lock);
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    unsigned long long elapsed_us = static_cast<unsigned long long>(now.QuadPart - trace_start.QuadPart) * 1000000ull /
                                    static_cast<unsigned long long>(trace_frequency.QuadPart);
    int used = _snprintf(trace_line_buffer, sizeof trace_line_buffer, "%10I64u ", elapsed_us);
    va_list arguments;
    va_start(arguments, format);
    int text = _vsnprintf(trace_line_buffer + used, sizeof trace_line_buffer - used - 2, format, arguments);
    va_end(arguments);
    // A line too long for the buffer is cut, never left without its line feed.
    used = text < 0 ? static_cast<int>(sizeof trace_line_buffer) - 2 : used + text;
    trace_line_buffer[used++] = '\n';
    DWORD written = 0;
    WriteFile(trace_file, trace_line_buffer, static_cast<DWORD>(used), &written, NULL);
    ReleaseSRWLockExclusive(&trace_lock);
    SetLastError(last_error);
}
