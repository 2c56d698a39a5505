#include "main_file.h"

#include "errors.h"
#include "names.h"
#include "platform.h"

#include <algorithm>
#include <vector>

namespace fs = std::filesystem;

namespace torvex {

namespace {
std::u16string folded(const fs::path &name) {
    std::optional<std::u16string> wide = platform::utf16_file_name(name);
    return wide ? fold_case(*wide) : std::u16string();
}

bool is_exe_name(const fs::path &name) { return folded(name).ends_with(fold_case(u".exe")); }

bool is_file(const fs::path &path) { return platform::inspect(path).kind == platform::file_info::regular; }

std::string relative_text(const fs::path &relative) {
    std::string text = platform::utf8(relative);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// The .exe files at the top of the directory, by name.
std::vector<std::string> top_executables(const fs::path &app_dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(app_dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_exe_name(it->path().filename()) && is_file(it->path())) found.push_back(platform::utf8(it->path().filename()));
    }
    std::sort(found.begin(), found.end());
    return found;
}

// A few .exe files below the top, for a directory that has none there (an application in bin/).
std::vector<std::string> deeper_executables(const fs::path &app_dir, std::size_t most) {
    std::vector<std::string> found;
    std::error_code ec;
    fs::recursive_directory_iterator it(app_dir, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end && found.size() < most; it.increment(ec)) {
        if (it.depth() > 3) {
            it.disable_recursion_pending();
            continue;
        }
        if (it.depth() > 0 && is_exe_name(it->path().filename()) && is_file(it->path())) {
            found.push_back(relative_text(it->path().lexically_relative(app_dir)));
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::string joined(const std::vector<std::string> &names, std::size_t most = 8) {
    std::string out;
    for (std::size_t i = 0; i < names.size() && i < most; ++i) out += (i ? ", " : "") + printable(names[i]);
    if (names.size() > most) out += ", and " + std::to_string(names.size() - most) + " more";
    return out;
}

// What the directory offers, for a message that asks the user to choose.
std::string what_is_there(const fs::path &app_dir) {
    std::vector<std::string> top = top_executables(app_dir);
    if (!top.empty()) return "the .exe files at its top: " + joined(top);
    std::vector<std::string> deeper = deeper_executables(app_dir, 6);
    if (!deeper.empty()) return "it has no .exe at its top; below it: " + joined(deeper, 5);
    return "it holds no .exe file";
}

// `given` relative to the directory, matched part by part: exactly, else in another letter case
// (one match only), and for the last part also with ".exe" added.
std::optional<fs::path> loose_match(const fs::path &app_dir, const fs::path &given) {
    std::vector<fs::path> parts;
    for (const fs::path &part : given.lexically_normal()) {
        if (part == "." || part.empty()) continue;
        if (part == "..") return std::nullopt;
        parts.push_back(part);
    }
    if (parts.empty()) return std::nullopt;
    fs::path at;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        bool last = i + 1 == parts.size();
        std::vector<fs::path> wanted = {parts[i]};
        if (last && !is_exe_name(parts[i])) {
            fs::path with_exe = parts[i];
            with_exe += ".exe";
            wanted.push_back(with_exe);
        }
        std::optional<fs::path> chosen;
        for (const fs::path &name : wanted) {
            fs::path exact = app_dir / at / name;
            if (last ? is_file(exact) : fs::is_directory(exact)) {
                chosen = name;
                break;
            }
            std::vector<fs::path> same_but_case;
            std::error_code ec;
            for (fs::directory_iterator it(app_dir / at, ec), end; !ec && it != end; it.increment(ec)) {
                if (folded(it->path().filename()) != folded(name)) continue;
                if (last ? is_file(it->path()) : fs::is_directory(it->path())) same_but_case.push_back(it->path().filename());
            }
            if (same_but_case.size() == 1) {
                chosen = same_but_case[0];
                break;
            }
        }
        if (!chosen) return std::nullopt;
        at /= *chosen;
    }
    return at;
}

// Where a path (relative to the current folder, or absolute) lies inside the directory: its place
// relative to the directory, or nothing when it lies outside. Links in the folders above it are
// resolved, the last name is kept (a link there is packed under its own name).
std::optional<fs::path> place_inside(const fs::path &app_dir, const fs::path &path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec || absolute.filename().empty()) return std::nullopt;
    fs::path folder = fs::weakly_canonical(absolute.parent_path(), ec);
    if (ec) return std::nullopt;
    fs::path root = fs::weakly_canonical(fs::absolute(app_dir, ec), ec);
    if (ec) return std::nullopt;
    fs::path file = folder / absolute.filename();
    auto [root_end, rest] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
    if (root_end != root.end()) return std::nullopt;
    fs::path relative;
    for (; rest != file.end(); ++rest) relative /= *rest;
    if (relative.empty() || relative.filename() == "..") return std::nullopt;
    return relative;
}
}  // namespace

main_choice choose_main_file(const fs::path &app_dir, const std::optional<std::string> &given) {
    const std::string dir = platform::display(app_dir);
    if (!fs::is_directory(app_dir)) {
        // The build's own checks name a missing or wrong directory.
        if (given) return {*given, std::nullopt};
        throw failure(exit_bad_input, "the application directory '" + dir + "' does not exist or is not a directory");
    }
    if (!given) {
        std::vector<std::string> top = top_executables(app_dir);
        if (top.size() == 1) {
            return {top[0], "no --main given: taking '" + printable(top[0]) + "', the one .exe at the top of '" + dir + "'"};
        }
        if (top.empty()) {
            throw failure(exit_usage, "no --main given, and '" + dir + "' has no .exe at its top to take: give --main "
                                      "REL_PATH, relative to --app-dir (" + what_is_there(app_dir) + ")");
        }
        throw failure(exit_usage, "no --main given, and '" + dir + "' has " + std::to_string(top.size()) +
                                      " .exe files at its top (" + joined(top) + "): give --main with the one to start");
    }
    std::string normal = *given;
    std::replace(normal.begin(), normal.end(), '\\', '/');
    fs::path typed = platform::from_utf8(normal);
    fs::path normal_path = typed.lexically_normal();
    bool climbs = std::any_of(normal_path.begin(), normal_path.end(), [](const fs::path &part) { return part == ".."; });
    if (typed.is_relative() && !climbs && is_file(app_dir / normal_path)) return {relative_text(normal_path), std::nullopt};
    std::string shown_given = printable(*given);
    // Relative to the directory first (what --main means), then as typed from the current folder or
    // absolute: in another letter case, or without .exe, when exactly one file answers to it.
    std::vector<fs::path> readings;
    if (typed.is_relative()) readings.push_back(app_dir / typed);
    readings.push_back(typed);
    for (const fs::path &reading : readings) {
        std::optional<fs::path> inside = place_inside(app_dir, reading);
        if (!inside) continue;
        std::optional<fs::path> found = is_file(app_dir / *inside) ? inside : loose_match(app_dir, *inside);
        if (!found) continue;
        std::string relative = relative_text(*found);
        return {relative, "--main '" + shown_given + "' is taken as '" + printable(relative) + "' in '" + dir +
                              "' (--main is relative to --app-dir)"};
    }
    if (is_file(typed) || (typed.is_relative() && is_file(app_dir / typed))) {
        throw failure(exit_bad_input, "the main file '" + shown_given + "' lies outside the application directory '" + dir +
                                          "': --main names a file inside it, relative to --app-dir (" + what_is_there(app_dir) + ")");
    }
    std::string kind = typed.is_relative() && fs::is_directory(app_dir / typed) ? "is a directory, not a file," : "is not a file";
    throw failure(exit_bad_input, "the main file '" + shown_given + "' " + kind + " in '" + dir +
                                      "' (--main is relative to --app-dir; " + what_is_there(app_dir) + ")");
}

fs::path default_output(const std::string &product) {
    std::optional<std::u16string> name = utf8_to_utf16(product + ".exe");
    std::optional<std::string> problem;
    if (!name || product.empty()) {
        problem = "it is empty or not valid UTF-8";
    } else if (product.find_first_of("/\\") != std::string::npos) {
        problem = "it holds a path separator";
    } else {
        problem = windows_component_problem(*name);
    }
    if (problem) {
        throw failure(exit_usage, "no -o given, and the product name '" + printable(product) +
                                      "' cannot name the launcher's file (" + *problem + "): give -o OUT.exe");
    }
    return platform::from_utf8(product + ".exe");
}

}  // namespace torvex
