// The project file: the options of a build in a JSON object, "torvex.json" by default.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace torvex {

// One member of the file's object, as the file gives it.
struct project_setting {
    std::string key;
    enum kind_t { text, number, boolean, list } kind = text;
    std::string value;               // text and number (as written); "true" or "false"
    std::vector<std::string> items;  // list: an array of texts
    int line = 0;                    // where the key stands, for messages
};

// Reads the file: one JSON object of texts, numbers, booleans and arrays of texts. Throws
// failure(exit_usage) naming the file and the line of what cannot be read; a key given twice is
// refused (which of the two was meant cannot be guessed).
std::vector<project_setting> read_project_file(const std::filesystem::path &file);

// The same, from text (named `name` in messages).
std::vector<project_setting> parse_project_file(const std::string &text, const std::string &name);

}  // namespace torvex
