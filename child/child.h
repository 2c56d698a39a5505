// The child process: its command line, its launch and supervision, and console control events.
#pragma once

#include "../launcher/launcher.h"

extern wchar_t child_command_line[command_line_capacity];
void build_child_command_line();
// Appends one argument to text, quoted so that the platform's splitting gives it back unchanged.
void append_quoted_argument(wide_text *text, const wchar_t *argument);

void launch_child(const wchar_t *argument0);
DWORD wait_for_child();

BOOL WINAPI console_event_handler(DWORD control_type);

// The slot shared with console event handlers: taken by the main thread to store and to close the
// handle, and by a handler for as long as it uses the handle.
extern HANDLE child_process_handle;
extern DWORD child_process_id;
void lock_child_slot();
void unlock_child_slot();
