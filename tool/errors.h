// Failures of the tool: one clear line for the user and an exit code that tells the kind of failure.
#pragma once

#include <stdexcept>
#include <string>

namespace torvex {

enum exit_code : int {
    exit_ok = 0,
    exit_verify_failed = 1,  // the block was read, but its data is wrong
    exit_usage = 2,          // bad command-line arguments
    exit_bad_input = 3,      // the app tree or the block cannot be used
    exit_kit = 4,      // the launcher kit is missing or unusable
    exit_io = 5,             // reading or writing a file failed
    exit_interrupted = 130,  // Ctrl+C, SIGTERM or a closed console: stopped, nothing left behind
};

class failure : public std::runtime_error {
public:
    failure(exit_code code, const std::string &message) : std::runtime_error(message), code_(code) {}
    exit_code code() const { return code_; }

private:
    exit_code code_;
};

}  // namespace torvex
