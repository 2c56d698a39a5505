// The child process: its command line, its launch and supervision, and console control events.
#pragma once

#include "../launcher/launcher.h"

extern wchar_t child_command_line[command_line_capacity];
// The launcher's path, quoted, then its own command line after argument 0, unchanged.
void build_child_command_line();
// Where argument 0 of a command line ends, by the system's rule for it (no escapes).
const wchar_t *after_argument0(const wchar_t *command_line);

void launch_child(const wchar_t *argument0);
// Waits for the child and returns its exit code. `when_idle`, if given, runs once as soon as the
// launcher has nothing else to watch (the application started, the splash down).
DWORD wait_for_child(void (*when_idle)() = NULL);

BOOL WINAPI console_event_handler(DWORD control_type);
// Before the handler is registered: what it needs to hand an interruption to the main thread.
void prepare_console_events();

// The slot shared with console event handlers: taken by the main thread to store and to close the
// handle, and by a handler for as long as it uses the handle.
extern HANDLE child_process_handle;
extern DWORD child_process_id;
// Where the application is in its life: the handler acts on this, under the slot lock.
enum child_phase { child_not_started, child_running, child_ended };
extern child_phase child_state;
void lock_child_slot();
void unlock_child_slot();
