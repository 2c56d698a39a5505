// The four ways the launcher ends on failure, and access to the process environment, which is the
// launcher's only channel to later template expansions and to its child.
#include "launcher.h"

#include "../format/onefile_format.h"
#include "../payload/payload.h"
#include "../static_src/splash.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

namespace {
const size_t env_value_capacity = 32768;  // the system's own limit for one variable, plus terminator
const size_t env_name_capacity = 40;
wchar_t env_value_buffer[env_value_capacity];
}  // namespace

void abnormal_end() { abort(); }

namespace {
// The one message of a failed start as it was written, and the stream it went to: a windowed
// launcher that a user double-clicked has no stream that leads anywhere, and shows it in a box.
char failure_text[8192];
size_t failure_length = 0;
FILE *failure_stream = NULL;

void say(FILE *stream, const char *format, ...) __attribute__((format(ms_printf, 2, 3)));
void say(FILE *stream, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vfprintf(stream, format, arguments);
    va_end(arguments);
    if (failure_stream == NULL) failure_stream = stream;
    if (failure_length < sizeof failure_text - 1) {
        va_start(arguments, format);
        int count = _vsnprintf(failure_text + failure_length, sizeof failure_text - 1 - failure_length, format, arguments);
        va_end(arguments);
        failure_length = count < 0 ? sizeof failure_text - 1 : failure_length + static_cast<size_t>(count);
        failure_text[failure_length] = '\0';
    }
}

// Whether what is written to the stream reaches a file, a pipe or a console: a program started by a
// double-click has no standard handles at all.
bool stream_leads_somewhere(FILE *stream) {
    HANDLE handle = GetStdHandle(stream == stdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (handle == NULL || handle == INVALID_HANDLE_VALUE) return false;
    SetLastError(NO_ERROR);
    return GetFileType(handle) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
}

// Whether a window of this process can be seen by anyone: a service, or a task run whether the user
// is logged on or not, has a window station of its own that nobody looks at, where a box would only
// keep the launcher from ending.
bool on_interactive_desktop() {
    HWINSTA station = GetProcessWindowStation();
    USEROBJECTFLAGS flags = {};
    DWORD needed = 0;
    return station != NULL && GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed) &&
           (flags.dwFlags & WSF_VISIBLE) != 0;
}

// A windowed launcher without a console or a stream that leads anywhere shows its message in a box,
// where the user who started it looks, unless its build turned that off for launchers that other
// programs start. The box is modal and the launcher ends only once it is answered. (user32 is loaded
// here on first use, from the system folder only, as for the splash.)
void show_failure_where_seen() {
    if (failure_length == 0 || (torvex_launch_flags & launch_no_error_box) != 0) return;
    if (GetConsoleWindow() != NULL || stream_leads_somewhere(failure_stream)) return;
    if (!on_interactive_desktop()) return;
    size_t length = failure_length;
    while (length > 0 && (failure_text[length - 1] == '\n' || failure_text[length - 1] == '\r')) --length;
    static wchar_t text[sizeof failure_text];
    int units = MultiByteToWideChar(CP_UTF8, 0, failure_text, static_cast<int>(length), text, sizeof failure_text - 1);
    if (units <= 0) return;
    text[units] = L'\0';
    // Titled with the product's name, or the launcher's own file name when the build names none (or
    // its build block could not be read).
    static wchar_t title[path_capacity];
    if (torvex_product_name != NULL && torvex_product_name[0] != L'\0') {
        copy_wide(title, path_capacity, torvex_product_name);
    } else {
        DWORD got = GetModuleFileNameW(NULL, title, path_capacity);
        if (got == 0 || got >= path_capacity) title[0] = L'\0';
        const wchar_t *name = wcsrchr(title, L'\\');
        if (name != NULL) memmove(title, name + 1, (wcslen(name + 1) + 1) * sizeof(wchar_t));
    }
    // The splash would stand in front of the box.
    if (splash_window != NULL) take_splash_down("failure: splash taken down for the message box");
    trace_line("failure shown in a message box");
    MessageBoxW(NULL, text, title, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

// A failed start leaves none of the launcher's own files behind, and a run-scoped build nothing at all.
[[noreturn]] void exit_after_failure(int code = 2) {
    // No file is left open by a writer thread, or by the main thread when it failed in the middle of
    // one (a full volume, a payload that stops decoding), when the target is removed.
    stop_unpack_workers();
    close_file_being_written();
    let_go_of_unpacking_journal();
    remove_splash_feedback_file();
    if (torvex_launch_flags & launch_remove_after_exit) remove_run_scoped_target();
    show_failure_where_seen();
    exit(code);
}
}  // namespace

void exit_untrusted_target(const wchar_t *folder, const wchar_t *account, DWORD error, bool without_rights) {
    erase_progress_line();
    // Two texts of message_text's cannot live at once: the target's is printed first.
    say(stderr, "Error, refusing target '%s': ", message_text(target_directory));
    if (account != NULL && without_rights) {
        say(stderr, "this start has administrator rights, and '%s' can be changed without them, by ", message_text(folder));
        say(stderr, "%s", message_text(account));
    } else if (account != NULL) {
        say(stderr, "'%s' can be changed by ", message_text(folder));
        say(stderr, "%s", message_text(account));
    } else {
        say(stderr, "the permissions of '%s' cannot be read (error %lu)", message_text(folder),
                static_cast<unsigned long>(error));
    }
    // The way out is a folder nobody else can change, never a build that skips the check.
    if (account != NULL && without_rights) {
        say(stderr, ". Start it without administrator rights, or from a folder only administrators can change.\n");
    } else {
        say(stderr, ". Start it from a folder only you and the administrators can change.\n");
    }
    fflush(stderr);
    exit_after_failure(exit_untrusted_target_code);
}

void exit_needs_administrator() {
    erase_progress_line();
    say(stderr, "%s\n", message_needs_administrator);
    fflush(stderr);
    exit_after_failure();
}

void exit_with_message(const char *message) {
    // A message starts a line of its own, never in the middle of the progress line.
    erase_progress_line();
    say(stdout, "%s\n", message);
    exit_after_failure();
}

void report_system_error(const char *message, DWORD error_code) { report_system_error_about(message, error_code, NULL); }

void report_system_error_about(const char *message, DWORD error_code, const wchar_t *subject) {
    erase_progress_line();
    char *text = NULL;
    DWORD count = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                     FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                 NULL, error_code, 1033, reinterpret_cast<char *>(&text), 0, NULL);
    const char *shown = "no description of this error is available";
    if (count != 0 && text != NULL) {
        // The system's texts end in line breaks; the message line must end with one of ours only.
        for (DWORD i = count; i > 0 && (text[i - 1] == '\r' || text[i - 1] == '\n'); --i) text[i - 1] = '\0';
        shown = text;
    }
    say(stderr, "%s ([Error %ld] ", message, static_cast<long>(error_code));
    // Some texts name the file they are about as "%1" ("Bad EXE format for %1.", "%1 is not a valid
    // Win32 application."): the file goes in its place.
    const char *insert = subject != NULL ? strstr(shown, "%1") : NULL;
    if (insert != NULL) {
        say(stderr, "%.*s'%s'%s)\n", static_cast<int>(insert - shown), shown, message_text(subject), insert + 2);
    } else {
        say(stderr, "%s)\n", shown);
    }
    fflush(stderr);
}

void exit_with_system_error(const char *message) {
    DWORD error_code = GetLastError();
    report_system_error(message, error_code);
    exit_after_failure();
}

void exit_with_system_error_about(const char *message, const wchar_t *subject) {
    DWORD error_code = GetLastError();
    report_system_error_about(message, error_code, subject);
    exit_after_failure();
}

namespace {
// Each thread converts into its own buffer: writer threads trace paths while the main thread does.
INIT_ONCE text_slot_once = INIT_ONCE_STATIC_INIT;
DWORD text_slot = TLS_OUT_OF_INDEXES;

BOOL CALLBACK make_text_slot(PINIT_ONCE, PVOID, PVOID *) {
    text_slot = TlsAlloc();
    return text_slot != TLS_OUT_OF_INDEXES;
}
}  // namespace

const char *message_text(const wchar_t *text) {
    // The texts shown are paths and templates: a path is at most 4095 units, a template has no bound,
    // so the buffer comes from the heap (the process ends right after the message anyway). The
    // caller's last error is kept: a trace line may come between a failed call and its error's use.
    DWORD last_error = GetLastError();
    if (!InitOnceExecuteOnce(&text_slot_once, make_text_slot, NULL, NULL)) return "";
    free(TlsGetValue(text_slot));
    TlsSetValue(text_slot, NULL);
    char *converted = NULL;
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
    if (size > 0) converted = static_cast<char *>(malloc(static_cast<size_t>(size)));
    if (converted != NULL && WideCharToMultiByte(CP_UTF8, 0, text, -1, converted, size, NULL, NULL) != size) {
        converted[0] = '\0';
    }
    TlsSetValue(text_slot, converted);
    SetLastError(last_error);
    return converted != NULL ? converted : "";
}

void exit_open_failure(const wchar_t *path) {
    // A lock that outlasted every wait: the file may well be current, it just could not be read or
    // written, and the user should look for the program that holds it, not at the disk.
    DWORD error = GetLastError();
    bool held = is_transient_lock(error, path);
    erase_progress_line();
    // A volume out of space or out of room for one more file (its inodes, its directory entries)
    // fails the open itself, before a byte is written: the user must learn that it is the volume.
    bool full = error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
    // Or its folder could not be made for the same reason, and the open says only that it is missing.
    bool folder_full = !full && error == ERROR_PATH_NOT_FOUND && directory_creation_met_a_full_volume();
    say(stderr, "Error, failed to open '%s' for writing.%s\n", message_text(path),
            held          ? " Another program holds it."
            : full        ? " The volume is full: it has no room for another file."
            : folder_full ? " The volume is full: it has no room for another folder."
                          : "");
    exit_after_failure();
}

void exit_record_opens_another_file(const wchar_t *path) {
    erase_progress_line();
    say(stderr, "Error, failed to open '%s' for writing. It is another file's name there (a short name, a link or a "
            "second name of it).\n", message_text(path));
    exit_after_failure();
}

void exit_main_program_unstartable(const wchar_t *path, bool too_long) {
    erase_progress_line();
    if (too_long) {
        say(stderr, "%s: '%s' is %u characters long, and Windows starts no program past %u.\n", message_launch_failed,
                message_text(path), static_cast<unsigned>(wcslen(path)), static_cast<unsigned>(main_program_path_max_units));
    } else {
        say(stderr, "%s: the payload's record of '%s' carries no checksum, so it is never unpacked.\n",
                message_launch_failed, message_text(path));
    }
    exit_after_failure();
}

void exit_run_directory_taken(const wchar_t *path) {
    erase_progress_line();
    say(stderr, "%s '%s' exists already, and so did every other name drawn for this run.\n",
            message_run_directory_taken, message_text(path));
    exit_after_failure();
}

void report_expansion_failure(const wchar_t *template_text) {
    say(stderr, "Error, couldn't runtime expand spec '%s'.\n", message_text(template_text));
    fflush(stderr);
    show_failure_where_seen();
    abnormal_end();
}

void widen_narrow_text(const char *text, wchar_t *out, size_t capacity) {
    size_t length = 0;
    out[0] = L'\0';
    for (const char *p = text; *p != '\0'; ++p) {
        char single[2] = {*p, '\0'};
        wchar_t converted[2];
        if (mbstowcs(converted, single, 2) != 1) abnormal_end();
        if (length + 2 > capacity) abnormal_end();
        out[length++] = converted[0];
        out[length] = L'\0';
    }
}

wchar_t *get_env_var_w(const wchar_t *name) {
    env_value_buffer[0] = L'\0';
    DWORD result = GetEnvironmentVariableW(name, env_value_buffer, env_value_capacity);
    if (result == 0 || result > env_value_capacity) return NULL;
    return _wcsdup(env_value_buffer);
}

wchar_t *get_env_var(const char *name) {
    wchar_t wide_name[env_name_capacity];
    widen_narrow_text(name, wide_name, env_name_capacity);
    return get_env_var_w(wide_name);
}

BOOL set_env_var(const char *name, const wchar_t *value) {
    wchar_t wide_name[env_name_capacity];
    widen_narrow_text(name, wide_name, env_name_capacity);
    return SetEnvironmentVariableW(wide_name, value);
}

wide_text wide_text_over(wchar_t *units, size_t capacity) {
    units[0] = L'\0';
    return wide_text{units, capacity, 0};
}

void wide_text_append_unit(wide_text *text, wchar_t unit) {
    if (text->length + 2 > text->capacity) abnormal_end();
    text->units[text->length++] = unit;
    text->units[text->length] = L'\0';
}

void wide_text_append(wide_text *text, const wchar_t *value) {
    size_t count = wcslen(value);
    if (text->length + count + 1 > text->capacity) abnormal_end();
    wmemcpy(text->units + text->length, value, count + 1);
    text->length += count;
}

void copy_wide(wchar_t *destination, size_t capacity, const wchar_t *value) {
    wide_text text = wide_text_over(destination, capacity);
    wide_text_append(&text, value);
}
