// What the rest of the launcher may call from the driver: the failure forms, environment access,
// the bounded wide-text buffers, the build-time settings and the target directory.
#pragma once

#include <windows.h>

#include "../format/onefile_format.h"
#include <stddef.h>
#include <stdint.h>

// Capacities of the fixed buffers, terminator included.
enum : size_t {
    path_capacity = path_max_units + 1,
    command_line_capacity = 32768,
    entry_name_capacity = entry_name_max_units + 1,
};

// ---- Messages ------------------------------------------------------------------------------------
// Every failure text of the launcher, defined once; the failure form that prints it decides the
// stream and the exit code. Tests and the README quote these texts: they are part of the contract.
inline constexpr char message_missing_header[] = "Error, couldn't find attached data header.";
inline constexpr char message_no_memory[] = "Error, couldn't allocate memory.";
inline constexpr char message_bad_payload[] = "Error, couldn't decode attached data.";
inline constexpr char message_no_signal_handler[] = "Error, failed to register signal handler.";
inline constexpr char message_unpack_failed[] = "Error, couldn't unpack file to target path.";
inline constexpr char message_launch_failed[] = "Error, couldn't launch child";
inline constexpr char message_needs_administrator[] =
    "Error, couldn't launch child: the application needs administrator rights. Start the launcher with \"Run as administrator\".";
inline constexpr char message_run_directory_taken[] = "Error, couldn't make a new run directory:";
// An elevated start was asked for a trace in a folder that can be changed without administrator
// rights: the start goes on without one.
inline constexpr char message_trace_refused[] =
    "Note, no start-up trace: this start has administrator rights, and TORVEX_ONEFILE_TRACE names a file in a folder that can be changed without them.";

// ---- Failure forms -------------------------------------------------------------------------------
// Message on standard output, then exit code 2.
[[noreturn]] void exit_with_message(const char *message);
// "<message> ([Error <code>] <system text>)" on standard error; the caller then exits with 2.
void report_system_error(const char *message, DWORD error_code);
// report_system_error with the calling thread's last error, then exit code 2: one call, so nothing
// can run between the failed call and the reading of its error code.
[[noreturn]] void exit_with_system_error(const char *message);
// The same about one file: a system text that names its file as "%1" names subject there.
void report_system_error_about(const char *message, DWORD error_code, const wchar_t *subject);
[[noreturn]] void exit_with_system_error_about(const char *message, const wchar_t *subject);
// The main program asks for administrator rights that this start lacks (CreateProcessW's error 740):
// message_needs_administrator on standard error, then exit code 2.
[[noreturn]] void exit_needs_administrator();
// "Error, failed to open '<path>' for writing." on standard error, then exit code 2.
[[noreturn]] void exit_open_failure(const wchar_t *path);
// A record's name opened a file of another name (a short name, a link, a second hard link): "Error,
// failed to open '<path>' for writing. It is another file's name there (...)." on standard error, then
// exit code 2.
[[noreturn]] void exit_record_opens_another_file(const wchar_t *path);
// The main program of the payload cannot be started from path: its full path is longer than process
// creation takes (too_long), or its record stores no checksum; one line and exit code 2, before
// anything is written.
[[noreturn]] void exit_main_program_unstartable(const wchar_t *path, bool too_long);
// "Error, couldn't make a new run directory: '<path>' exists already, ..." on standard error, then
// exit code 2: a run-scoped start found every target it drew taken.
[[noreturn]] void exit_run_directory_taken(const wchar_t *path);
// "Error, couldn't runtime expand spec '<template>'." on standard error, then an abnormal end.
[[noreturn]] void report_expansion_failure(const wchar_t *template_text);
// The target, or a folder above it, can be changed by another account (or its permissions cannot be
// read: account NULL, error the system's code): "Error, refusing target '<target>': '<folder>' ..." on
// standard error, then exit code 4 (exit_untrusted_target_code). without_rights: an elevated start,
// and the account is one that programs without administrator rights hold; the message says so.
enum : int { exit_untrusted_target_code = 4 };
[[noreturn]] void exit_untrusted_target(const wchar_t *folder, const wchar_t *account, DWORD error, bool without_rights);
// An internal limit was hit: the runtime's abort, no message of our own.
[[noreturn]] void abnormal_end();
// Wide text as UTF-8 for a message, so that no path loses a character to the C locale (ASCII stays
// byte for byte the same). The result is valid until the next call.
const char *message_text(const wchar_t *text);

// ---- Environment ---------------------------------------------------------------------------------
// A heap copy of the value, or NULL when unset, empty or too long for the value buffer.
wchar_t *get_env_var_w(const wchar_t *name);
wchar_t *get_env_var(const char *name);
// NULL as value removes the variable. Returns the system's success flag.
BOOL set_env_var(const char *name, const wchar_t *value);
// Widens narrow text one byte at a time with the runtime's mbstowcs into out (capacity units,
// terminator included); a byte that does not give exactly one wide character, or text that does not
// fit, ends the process abnormally.
void widen_narrow_text(const char *text, wchar_t *out, size_t capacity);

// ---- Bounded wide text ---------------------------------------------------------------------------
// A caller's fixed buffer and the length of the text in it. Every append keeps the text terminated;
// one that would leave no room for the terminator ends the process abnormally, so text is never cut.
struct wide_text {
    wchar_t *units;
    size_t capacity;
    size_t length;
};
wide_text wide_text_over(wchar_t *units, size_t capacity);  // empties the buffer
void wide_text_append_unit(wide_text *text, wchar_t unit);
void wide_text_append(wide_text *text, const wchar_t *value);
// Copies value into a buffer of the given capacity (abnormal end when it does not fit).
void copy_wide(wchar_t *destination, size_t capacity, const wchar_t *value);

// ---- Build-time settings ---------------------------------------------------------------------------
// Texts of the build block that `torvex build` places in the image; they point into the image.
extern const wchar_t *torvex_target_template;
extern const wchar_t *torvex_company_name;
extern const wchar_t *torvex_product_name;
extern const wchar_t *torvex_version;
extern const wchar_t *torvex_file_version;
extern const wchar_t *torvex_product_version;
// Arguments placed before the user's (a command-line fragment with placeholders); empty for none.
extern const wchar_t *torvex_fixed_arguments;
// How this build starts (launch_* flags), when its splash goes down at the latest (0: only on the
// application's signal), and the payload block's CRC-32, which with its size identifies the build.
extern uint32_t torvex_launch_flags;
extern uint32_t torvex_splash_timeout_ms;
extern uint32_t torvex_payload_crc;
// Threads that write files while unpacking (unpack_threads_auto: chosen from the processor count).
extern uint32_t torvex_unpack_threads;
// Points the settings and the payload block at the image's build block; false when the image has
// none or it is malformed.
bool read_build_block();

// ---- Start-up trace -------------------------------------------------------------------------------
// TORVEX_ONEFILE_TRACE names a file to which every step of the start appends a line. trace_line takes
// narrow printf text; a wide text goes through trace_text, the UTF-8 of messages (valid until its next
// call, so one per line). Without the variable every call returns at once.
extern bool trace_enabled;
void trace_open();
void trace_line(const char *format, ...) __attribute__((format(ms_printf, 1, 2)));
inline const char *trace_text(const wchar_t *text) { return message_text(text); }

// ---- The first start's progress line --------------------------------------------------------------
// A console launcher whose standard error is an interactive console shows one line there while a
// first start unpacks for longer than about a second, and erases it before the application starts
// (or a message is written): the application's own output is never mixed with it, and output sent to
// a file or a pipe never sees it.
void begin_progress_line();
void update_progress_line();
void erase_progress_line();
// The same from a console event's thread, which must never wait: the main thread may be writing the
// line to the console, which the event's thread may hold. Erases nothing then.
void erase_progress_line_without_waiting();

// ---- Start-up -------------------------------------------------------------------------------------
// The whole start, from process preparation to the application's exit code. The windowed launcher's
// wWinMain and the console launcher's wmain do nothing else: only their subsystem differs.
int run_launcher();

// ---- Console events ------------------------------------------------------------------------------
// Builds made with --remove-after-exit: a console event that came before the application started stops
// the start here, on the main thread (between two chunks, or right before the launch): the run-scoped
// target is removed and the launcher ends as the event's default handling would. Otherwise a no-op.
void end_if_interrupted();
// Whether such an event came (the file being written must be closed before the target can go).
bool start_interrupted();

// ---- Brief locks ---------------------------------------------------------------------------------
// How long one start waits, in all, for files that on-access scanners and indexers hold for a moment.
enum : unsigned { lock_budget_ms = 15000 };
// Whether a failed file call's error is one a brief lock gives (sharing or lock violation, a pending
// delete, access denied on a file that is there and writable).
bool is_transient_lock(DWORD error, const wchar_t *path);
// After a call on path failed with error: when a brief lock may be the cause and the start's budget
// is not spent, waits the attempt's step (growing from 10 to 500 ms; the splash answers meanwhile),
// says so in the trace and returns true: try again. Otherwise false. Either way the last error is error.
bool wait_out_lock(DWORD error, const wchar_t *path, const char *what, unsigned attempt);
// Waits at most milliseconds for the object, answering the splash's messages as they come (a message
// sent to it ends the wait early); true when the object is signalled.
bool wait_answering_splash_for(HANDLE object, DWORD milliseconds);

// ---- Elevation (launcher/elevation.cpp) -------------------------------------------------------------
// Whether this start holds the full token of a split pair ("Run as administrator"): then unelevated
// programs of the same user exist, and they can change whatever the user's account can. Under Wine,
// where elevation separates nothing, only when TORVEX_WINE_ELEVATION=1 asks for the elevated rules.
bool start_is_elevated();
// Whether Wine's full token was taken for an ordinary start (for the trace).
bool start_made_ordinary_by_wine();
// This logon session's SID, NULL when the token names none.
PSID start_logon_sid();
// Makes the Administrators group the default owner of what this process creates (for an elevated
// start, whatever the machine's policy for administrators' objects); false when the token refuses.
bool make_administrators_default_owner();
// The account that started the launcher (a buffer of the module's own), NULL when the token says none.
PSID start_user_sid();
// The AppContainer this start runs in, or NULL outside one.
PSID start_app_container_sid();
// The same as text ("S-1-5-21-..."); false when unknown or when it does not fit.
bool start_user_sid_text(wchar_t *out, size_t capacity);

// ---- Start-up state -------------------------------------------------------------------------------
extern wchar_t target_directory[path_capacity];
// False when the system makes no full path of it (the caller reports the template).
bool make_target_directory_absolute();
// Builds made with --remove-after-exit: makes the target directory, which must be new. When it is
// there already and the template draws random text or the time, new values are drawn (the target
// directory and the run values change) and tried; a template that names one folder whatever is
// drawn, or a few draws that all meet folders that are there, end the start with a message. A target
// named by the process id alone is used as it is (it belongs to a run that has ended).
void claim_new_run_directory();
