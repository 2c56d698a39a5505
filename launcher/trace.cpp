// The start-up trace: when TORVEX_ONEFILE_TRACE names a file, every step of a start appends one line
// to it, "<microseconds since the launcher started> <what happened>", so a user can see why a start
// was slow and what it rewrote. Unset, each trace point costs one test of a flag.
#include "launcher.h"

#include "../payload/payload.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

bool trace_enabled = false;

namespace {
HANDLE trace_file = INVALID_HANDLE_VALUE;
LARGE_INTEGER trace_start, trace_frequency;
char trace_line_buffer[3 * path_capacity + 256];
// Writer threads trace too: one line at a time through the one buffer.
SRWLOCK trace_lock = SRWLOCK_INIT;
}  // namespace

namespace {
// An elevated start writes with administrator rights, and its environment comes from the user's, which
// the user's unelevated programs set (HKCU\Environment): the file named there is written to only when
// it lies in a folder that nobody but the administrators can change, and is opened without following
// a link, never as a second name (hard link) of another file. Otherwise there is no trace.
HANDLE open_trace_for_administrators(const wchar_t *path) {
    static wchar_t full[path_capacity], folder[path_capacity], final_folder[path_capacity];
    wchar_t *name = NULL;
    DWORD length = GetFullPathNameW(path, path_capacity, full, &name);
    if (length == 0 || length >= path_capacity || name == NULL || name == full) return INVALID_HANDLE_VALUE;
    size_t folder_length = static_cast<size_t>(name - full);
    wmemcpy(folder, full, folder_length);
    folder[folder_length] = L'\0';
    if (!folder_only_administrators_change(folder, final_folder)) return INVALID_HANDLE_VALUE;
    wide_text text = wide_text_over(folder, path_capacity);
    wide_text_append(&text, final_folder);
    wide_text_append_unit(&text, L'\\');
    wide_text_append(&text, name);
    HANDLE file = CreateFileW(folder, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (file == INVALID_HANDLE_VALUE) return file;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info) || (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
        info.nNumberOfLinks != 1) {
        CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}
}  // namespace

void trace_open() {
    wchar_t *path = get_env_var("TORVEX_ONEFILE_TRACE");
    if (path == NULL) return;
    if (start_is_elevated()) {
        trace_file = open_trace_for_administrators(path);
        free(path);
        if (trace_file == INVALID_HANDLE_VALUE) {
            fprintf(stderr, "%s\n", message_trace_refused);
            fflush(stderr);
            return;
        }
    } else {
        // Appended to, so the traces of several starts follow one another; shared, so a running
        // application or another launcher can write there too.
        trace_file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        free(path);
    }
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
