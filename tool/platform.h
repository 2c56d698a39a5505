// What torvex needs from the operating system, for Linux and for Windows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace torvex::platform {

struct file_info {
    enum kind_t { missing, directory, regular, other } kind = missing;
    std::uint64_t size = 0;
    std::pair<std::uint64_t, std::uint64_t> identity{};  // the same for every path to one file
};

// Follows links.
file_info inspect(const std::filesystem::path &path);
// Whether the path itself is a link (a symbolic link, or on Windows any reparse point: a junction too).
bool is_link(const std::filesystem::path &path);

// The last component as UTF-16, or nothing when the system's name is not valid Unicode text.
std::optional<std::u16string> utf16_file_name(const std::filesystem::path &path);

// For messages: the path as UTF-8 text.
std::string display(const std::filesystem::path &path);
// The path's text as UTF-8 (on Linux: its bytes as they are), for use as data, not for messages.
std::string utf8(const std::filesystem::path &path);
std::filesystem::path from_utf8(const std::string &text);

// The program's arguments as UTF-8 text.
std::vector<std::string> arguments(int argc, char **argv);

bool stderr_is_terminal();
std::filesystem::path self_directory();
std::filesystem::path make_temporary_directory();

}  // namespace torvex::platform
