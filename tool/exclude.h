// --exclude patterns: which files and folders of the application directory stay out of the payload.
#pragma once

#include <string>
#include <vector>

namespace torvex {

// One pattern, in the forms users know from ignore files:
//   *.pdb        a name at any depth (no '/' in it: matched against each file's or folder's own name)
//   logs/        a trailing '/' matches folders only
//   /cache       a '/' anywhere anchors it to the application directory ("data/*.tmp" too)
//   **           any number of folders: "**/cache", "logs/**", "a/**/b"
//   * ? [abc] [a-z] [!a]   within one name
// '\' is read as '/', and letter case is ignored, as Windows ignores it.
struct exclude_pattern {
    std::string text;        // as given
    std::string glob;        // normalised: '/' separators, no leading or trailing '/', lower case
    bool anchored = false;   // matched against the whole relative path, not the last name alone
    bool folders_only = false;
};

// Throws failure(exit_usage) for a pattern that cannot mean anything (empty, an unclosed '[').
exclude_pattern parse_exclude_pattern(const std::string &text);

// `relative`: the path below the application directory with '/' between names.
bool excluded_by(const exclude_pattern &pattern, const std::string &relative, bool is_folder);

// The pattern, if any, that leaves this path out.
const exclude_pattern *excluding_pattern(const std::vector<exclude_pattern> &patterns, const std::string &relative,
                                         bool is_folder);

}  // namespace torvex
