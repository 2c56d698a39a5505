// The optional splash window and the feedback file through which the child dismisses it.
#pragma once

#include "../launcher/launcher.h"

extern HWND splash_window;
extern bool splash_shown;
extern wchar_t splash_feedback_path[path_capacity];

void show_splash();

// Top-left corner that centres an image of the given size in a work area; images larger than the
// area overhang it equally on both sides.
POINT splash_position(const RECT &work_area, LONG width, LONG height);
