// The progress line of a console launcher's first start: a large application takes seconds to
// unpack, and a console tool that says nothing for that long looks hung.
#include "launcher.h"

#include "../payload/payload.h"

#include <wchar.h>

namespace {
const ULONGLONG quiet_start_ms = 1000;  // a start shorter than this shows nothing
const size_t line_capacity = 256;

HANDLE line_console;  // the interactive console on standard error, or NULL: no line
ULONGLONG line_started_at;
bool line_shown;
unsigned line_percent = 101;
ULONGLONG line_seconds;
size_t line_length;
// Set once the line is gone for good: a writer thread (or a console event) may end the start with a
// message while the main thread would update the line; the lock keeps the two from crossing.
bool line_closed;
SRWLOCK line_lock = SRWLOCK_INIT;
// Columns of the console's rows: a line longer than a row would wrap, and '\r' returns only to the
// start of the last row, leaving the others behind at each update.
size_t line_columns = line_capacity;
wchar_t line_text[line_capacity];

bool own_image_is_console_program() {
    const unsigned char *base = reinterpret_cast<const unsigned char *>(GetModuleHandleW(NULL));
    const IMAGE_DOS_HEADER *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const IMAGE_NT_HEADERS *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    return nt->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI;
}

// Only a console a person looks at: a file, a pipe or the null device gets nothing.
HANDLE interactive_standard_error() {
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (error == NULL || error == INVALID_HANDLE_VALUE) return NULL;
    if (GetFileType(error) != FILE_TYPE_CHAR || !GetConsoleMode(error, &mode)) return NULL;
    return error;
}

void write_console(const wchar_t *text, size_t length) {
    DWORD written = 0;
    WriteConsoleW(line_console, text, static_cast<DWORD>(length), &written, NULL);
}

// Blanks over what the line showed, the cursor back at its start.
void blank_line() {
    wchar_t blanks[line_capacity + 2];
    size_t count = 0;
    blanks[count++] = L'\r';
    for (size_t i = 0; i < line_length && count < line_capacity; ++i) blanks[count++] = L' ';
    blanks[count++] = L'\r';
    write_console(blanks, count);
}
}  // namespace

void begin_progress_line() {
    line_console = NULL;
    if (!own_image_is_console_program()) return;
    line_console = interactive_standard_error();
    line_started_at = GetTickCount64();
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (line_console != NULL && GetConsoleScreenBufferInfo(line_console, &info) && info.dwSize.X > 1) {
        line_columns = static_cast<size_t>(info.dwSize.X);
    }
}

void update_progress_line() {
    if (line_console == NULL) return;
    ULONGLONG elapsed = GetTickCount64() - line_started_at;
    if (!line_shown && elapsed < quiet_start_ms) return;
    AcquireSRWLockExclusive(&line_lock);
    if (line_closed) {
        ReleaseSRWLockExclusive(&line_lock);
        return;
    }
    // The share of the payload read, and the seconds: many small files take long for few bytes, and
    // the line must show that the start still moves.
    unsigned percent = payload_percent_read();
    ULONGLONG seconds = elapsed / 1000;
    if (percent == line_percent && seconds == line_seconds) {
        ReleaseSRWLockExclusive(&line_lock);
        return;
    }
    line_percent = percent;
    line_seconds = seconds;
    const wchar_t *product = torvex_product_name != NULL && torvex_product_name[0] != L'\0' ? torvex_product_name : L"the application";
    int length = _snwprintf(line_text, line_capacity - 1, L"\r%ls %ls: unpacking for the first start, %u %% (%I64u s)",
                            product, torvex_version != NULL ? torvex_version : L"", percent, seconds);
    if (length < 0) length = static_cast<int>(line_capacity - 1);  // cut short: what fits is shown
    // One column short of the row, so the cursor never wraps onto the next.
    if (static_cast<size_t>(length) > line_columns) length = static_cast<int>(line_columns);
    line_text[length] = L'\0';
    size_t shown = static_cast<size_t>(length) - 1;  // without the leading '\r'
    // Percentage and seconds only grow, so the line only lengthens: nothing of an earlier one stays.
    write_console(line_text, static_cast<size_t>(length));
    if (shown > line_length) line_length = shown;
    line_shown = true;
    ReleaseSRWLockExclusive(&line_lock);
}

namespace {
void erase_line_locked() {
    bool was_shown = !line_closed && line_shown;
    line_closed = true;
    if (was_shown) blank_line();
    ReleaseSRWLockExclusive(&line_lock);
}
}  // namespace

void erase_progress_line() {
    AcquireSRWLockExclusive(&line_lock);
    erase_line_locked();
}

void erase_progress_line_without_waiting() {
    if (TryAcquireSRWLockExclusive(&line_lock)) erase_line_locked();
}
