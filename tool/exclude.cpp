#include "exclude.h"

#include "errors.h"
#include "names.h"

#include <algorithm>


namespace torvex {

namespace {
// Letter case as Windows ignores it, folded as the case-clash rule folds names, on both sides of a
// match (text that is not UTF-8 is taken as it stands).
std::string folded(const std::string &text) {
    std::optional<std::u16string> wide = utf8_to_utf16(text);
    return wide ? utf16_to_utf8(fold_case(*wide)) : text;
}

// The end of the class that starts at `at` ('['), or npos when it is not closed.
std::size_t class_end(const std::string &p, std::size_t at) {
    std::size_t i = at + 1;
    if (i < p.size() && (p[i] == '!' || p[i] == '^')) ++i;
    if (i < p.size() && p[i] == ']') ++i;  // a ']' first is a member
    while (i < p.size() && p[i] != ']') ++i;
    return i < p.size() ? i : std::string::npos;
}

bool class_matches(const std::string &p, std::size_t at, std::size_t end, char c) {
    std::size_t i = at + 1;
    bool negated = i < end && (p[i] == '!' || p[i] == '^');
    if (negated) ++i;
    bool found = false;
    for (; i < end; ++i) {
        if (i + 2 < end && p[i + 1] == '-') {
            if (c >= p[i] && c <= p[i + 2]) found = true;
            i += 2;
        } else if (p[i] == c) {
            found = true;
        }
    }
    return found != negated;
}

// Glob matching over '/'-separated text; both sides folded alike.
bool matches(const std::string &p, std::size_t pi, const std::string &s, std::size_t si) {
    while (pi < p.size()) {
        char c = p[pi];
        if (c == '*' && pi + 1 < p.size() && p[pi + 1] == '*' && (pi == 0 || p[pi - 1] == '/') &&
            (pi + 2 == p.size() || p[pi + 2] == '/')) {
            // "**" as a whole name: any number of names, none included.
            if (pi + 2 == p.size()) return true;
            std::size_t rest = pi + 3;  // after "**/"
            if (matches(p, rest, s, si)) return true;
            for (std::size_t i = si; i < s.size(); ++i) {
                if (s[i] == '/' && matches(p, rest, s, i + 1)) return true;
            }
            return false;
        }
        if (c == '*') {
            while (pi < p.size() && p[pi] == '*') ++pi;
            for (std::size_t i = si;; ++i) {
                if (matches(p, pi, s, i)) return true;
                if (i >= s.size() || s[i] == '/') return false;
            }
        }
        if (si >= s.size()) return false;
        if (c == '?') {
            if (s[si] == '/') return false;
        } else if (c == '[') {
            std::size_t end = class_end(p, pi);
            if (s[si] == '/' || !class_matches(p, pi, end, s[si])) return false;
            pi = end;
        } else if (c != s[si]) {
            return false;
        }
        ++pi;
        ++si;
    }
    return si == s.size();
}
}  // namespace

exclude_pattern parse_exclude_pattern(const std::string &text) {
    exclude_pattern p;
    p.text = text;
    std::string g = text;
    std::replace(g.begin(), g.end(), '\\', '/');
    if (!g.empty() && g.back() == '/') {
        p.folders_only = true;
        while (!g.empty() && g.back() == '/') g.pop_back();
    }
    if (g.starts_with("./")) g.erase(0, 2);
    if (!g.empty() && g.front() == '/') {
        p.anchored = true;
        g.erase(0, g.find_first_not_of('/'));
    }
    if (g.empty()) throw failure(exit_usage, "--exclude '" + printable(text) + "' names nothing");
    if (g.find('/') != std::string::npos) p.anchored = true;
    for (std::size_t i = 0; i < g.size(); ++i) {
        if (g[i] == '[') {
            std::size_t end = class_end(g, i);
            if (end == std::string::npos) {
                throw failure(exit_usage, "--exclude '" + printable(text) + "' has a '[' without its ']'");
            }
            i = end;
        }
    }
    p.glob = folded(g);
    return p;
}

bool excluded_by(const exclude_pattern &pattern, const std::string &relative, bool is_folder) {
    if (pattern.folders_only && !is_folder) return false;
    std::string path = folded(relative);
    if (pattern.anchored) return matches(pattern.glob, 0, path, 0);
    std::size_t cut = path.find_last_of('/');
    return matches(pattern.glob, 0, path, cut == std::string::npos ? 0 : cut + 1);
}

const exclude_pattern *excluding_pattern(const std::vector<exclude_pattern> &patterns, const std::string &relative,
                                         bool is_folder) {
    for (const exclude_pattern &p : patterns) {
        if (excluded_by(p, relative, is_folder)) return &p;
    }
    return nullptr;
}

}  // namespace torvex
