// Helpers shared by the launcher's unit tests, which run as one Windows program under Wine.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

// The runtime's abort ends a process with exit code 3.
inline ::testing::ExitedWithCode abnormal_end_code() { return ::testing::ExitedWithCode(3); }

// A fresh directory below the temporary directory, removed (best effort) when the test ends.
class scratch_directory {
public:
    scratch_directory();
    ~scratch_directory();
    const std::wstring &path() const { return path_; }
    std::wstring operator/(const std::wstring &name) const { return path_ + L"\\" + name; }

private:
    std::wstring path_;
};

// Removes a test's own folder and what is in it (test folders hold no links).
void remove_directory_tree(const std::wstring &path);
void write_file(const std::wstring &path, const std::string &content);
std::string read_file(const std::wstring &path);
bool file_exists(const std::wstring &path);
bool directory_exists(const std::wstring &path);

// Sets (or, with nullptr, removes) a variable for the length of a scope, restoring it afterwards.
class environment_override {
public:
    environment_override(const wchar_t *name, const wchar_t *value);
    ~environment_override();

private:
    std::wstring name_;
    std::wstring old_value_;
    bool had_value_;
};

// This program run as a child (test_main.cpp): the first argument that makes it one, and what it
// then does. A child whose variables are missing says so and ends with exit code 2.
// Sleeps TORVEX_UNIT_SLEEP_MS milliseconds, then exits with TORVEX_UNIT_EXIT_CODE.
const char child_sleep_then_exit[] = "--child-sleep-then-exit";
int run_sleep_then_exit_child();
// Writes the expansion of TORVEX_UNIT_EXPAND into the file TORVEX_UNIT_RESULT.
const char child_expand_from_environment[] = "--child-expand-from-environment";
int run_expand_from_environment_child();
// Writes the command line it would give its child, as UTF-16, into the file TORVEX_UNIT_RESULT; what
// follows the first argument is left to the line's own parsing.
const char child_command_line_mode[] = "--child-command-line";
int run_command_line_child();

std::wstring temp_directory_without_separator();
std::wstring known_folder(int csidl);
std::wstring to_wide(const std::string &text);

// Death tests see only standard error. A fatal message goes to standard output, so the statement runs
// with standard output sent to a file whose text the parent then reads: the test checks the stream
// (nothing on standard error) and the exact text.
std::wstring death_stdout_path();
void send_stdout_to(const std::wstring &path);
std::string death_stdout_text();  // line ends as "\n"

#define EXPECT_FATAL_MESSAGE(statement, message)                                                     \
    do {                                                                                             \
        DeleteFileW(death_stdout_path().c_str());                                                   \
        EXPECT_EXIT(                                                                                 \
            {                                                                                        \
                send_stdout_to(death_stdout_path());                                                 \
                statement;                                                                           \
            },                                                                                       \
            ::testing::ExitedWithCode(2), "^$");                                                     \
        EXPECT_EQ(death_stdout_text(), std::string(message) + "\n");                                 \
    } while (0)
