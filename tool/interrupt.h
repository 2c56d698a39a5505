// Ctrl+C, SIGTERM or a closed console while torvex works: the work stops at its next step and
// unwinds, so every output and temporary file goes with it (they remove themselves when not
// committed), and torvex ends with exit_interrupted. A second interruption ends it at once.
#pragma once

namespace torvex {

// Installs the handlers; main calls it first.
void catch_interruptions();
// Throws failure(exit_interrupted) once an interruption has come. Called between steps of long work.
void stop_if_interrupted();
bool interrupted_now();
// Tells a console close event (Windows) that the unwinding is over, so it may let the process end.
void interruption_handled();

}  // namespace torvex
