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
// Set once the line is gone for good: a writer thread may end the start with a message while the
// main thread would update the line.
volatile LONG line_closed;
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
}

void update_progress_line() {
    if (line_console == NULL || line_closed != 0) return;
    ULONGLONG elapsed = GetTickCount64() - line_started_at;
    if (!line_shown && elapsed < quiet_start_ms) return;
    // The share of the payload read, and the seconds: many small files take long for few bytes, and
    // the line must show that the start still moves.
    unsigned percent = payload_percent_read();
    ULONGLONG seconds = elapsed / 1000;
    if (percent == line_percent && seconds == line_seconds) return;
    line_percent = percent;
    line_seconds = seconds;
    const wchar_t *product = torvex_product_name != NULL && torvex_product_name[0] != L'\0' ? torvex_product_name : L"the application";
    int length = _snwprintf(line_text, line_capacity - 1, L"\r%ls %ls: unpacking for the first start, %u %% (%I64u s)",
                            product, torvex_version != NULL ? torvex_version : L"", percent, seconds);
    if (length < 0) length = static_cast<int>(line_capacity - 1);  // cut short: what fits is shown
    line_text[length] = L'\0';
    size_t shown = static_cast<size_t>(length) - 1;  // without the leading '\r'
    // Percentage and seconds only grow, so the line only lengthens: nothing of an earlier one stays.
    write_console(line_text, static_cast<size_t>(length));
    if (shown > line_length) line_length = shown;
    line_shown = true;
}

void erase_progress_line() {
    if (InterlockedExchange(&line_closed, 1) != 0 || !line_shown) return;
    blank_line();
}
