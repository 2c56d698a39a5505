// Ctrl+C, SIGTERM or a closed console while torvex works: the work stops at its next step and
// unwinds, so every output and temporary file goes with it (they remove themselves when not
// committed), and torvex ends with exit_interrupted. A second interruption ends it at once.
//
// Also the one fault that reading a mapped file can meet without any bug of ours: the file shrinks
// under torvex (another program truncates it, its medium goes away) and the next touch of a page that
// is gone faults (SIGBUS; an in-page error on Windows). A watched mapping turns that into the usual
// one-line failure with exit_io, after removing the output being written.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace torvex {

// Installs the handlers; main calls it first.
void catch_interruptions();
// For commands that write nothing (list, verify): there is nothing to unwind, so an interruption
// ends torvex at once, whatever it is reading.
void end_at_once_when_interrupted();
// Throws failure(exit_interrupted) once an interruption has come. Called between steps of long work.
void stop_if_interrupted();
bool interrupted_now();
// Tells a console close event (Windows) that the unwinding is over, so it may let the process end.
void interruption_handled();

// A fault on these bytes ends torvex with "torvex: <message>" and exit_io; unwatch before unmapping.
void watch_mapping(const void *data, std::size_t size, const std::string &message);
void unwatch_mapping(const void *data);
// The output file being written, removed by such a fault before torvex ends (one at a time).
void remove_on_fault(const std::filesystem::path &path);
void keep_on_fault(const std::filesystem::path &path);

}  // namespace torvex
