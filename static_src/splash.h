// The optional splash window and the feedback file through which the child dismisses it.
#pragma once

#include "../launcher/launcher.h"

extern HWND splash_window;
extern bool splash_shown;
extern wchar_t splash_feedback_path[path_capacity];

void show_splash();

// Dispatches the main thread's pending messages while the splash is up, so that the window answers
// whoever sends it one. The first form does so at most every few tens of milliseconds and costs a
// clock read otherwise: it is called between records and chunks while unpacking.
void answer_splash_messages();
void answer_splash_messages_now();

// Removes the feedback file if it is still the one this start made (the application may have removed
// it, or put something else there). Once, whichever thread asks first; for the launcher's end.
void remove_splash_feedback_file();

// Destroys the splash window (the feedback file stays) and says why in the trace.
void take_splash_down(const char *why);
// Takes the splash down when the build's splash time-out has passed since it was shown.
void take_splash_down_when_timed_out();

// Top-left corner that centres an image of the given size in a work area; images larger than the
// area overhang it equally on both sides.
POINT splash_position(const RECT &work_area, LONG width, LONG height);
