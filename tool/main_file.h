// Which file of the application directory is its main program, from what the user gave as --main
// (or from the directory alone when --main is left out).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace torvex {

struct main_choice {
    std::string main;           // relative to the application directory, '/' between parts
    std::optional<std::string> note;  // said to the user when `main` is not what was typed
};

// `given` as users write it: relative to the application directory; or a path (relative to the
// current folder, or absolute) that lies inside it; or a name without ".exe" or in another letter
// case, when exactly one file answers to it. Without `given`, the one .exe at the directory's top.
// Anything else is refused (exit code 2 or 3) with the .exe files that are there: a guess between
// two files is never made.
main_choice choose_main_file(const std::filesystem::path &app_dir, const std::optional<std::string> &given);

// The launcher's name when -o is left out: "<product>.exe" in the current folder.
std::filesystem::path default_output(const std::string &product);

}  // namespace torvex
