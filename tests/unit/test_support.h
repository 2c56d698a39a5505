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
