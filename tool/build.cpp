#include "build.h"

#include "elevated_programs.h"

#include "../format/onefile_format.h"
#include "errors.h"
#include "build_block.h"
#include "files.h"
#include "interrupt.h"
#include "launcher_image.h"
#include "pe_image.h"
#include "names.h"
#include "payload_format.h"
#include "platform.h"
#include "sha256.h"

#include <algorithm>
#include <cstring>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace fs = std::filesystem;

namespace torvex {

namespace {
bool known_placeholder(const std::string &name) {
    return find_template_placeholder(name.data(), name.size()) != placeholder_count;
}

// The known placeholders a template uses.
std::vector<template_placeholder> placeholders_in(const std::string &t) {
    std::vector<template_placeholder> found;
    for (std::size_t at = t.find('{'); at != std::string::npos; at = t.find('{', at + 1)) {
        std::size_t end = t.find('}', at);
        if (end == std::string::npos) break;
        template_placeholder p = find_template_placeholder(t.data() + at + 1, end - at - 1);
        if (p != placeholder_count) found.push_back(p);
    }
    return found;
}

struct kit {
    fs::path windowed, console, manifest, default_icon;
};

// The launcher image and the files that go into its resources, found relative to torvex itself (or
// under TORVEX_KIT), so an installed tree works wherever it is put.
kit find_kit() {
    fs::path prefix;
    const char *forced = std::getenv("TORVEX_KIT");
    if (forced != nullptr) {
        prefix = platform::from_utf8(forced);
    } else {
        prefix = platform::self_directory().parent_path();
    }
    kit k{prefix / "lib" / "torvex" / "launcher.exe", prefix / "lib" / "torvex" / "launcher-console.exe",
          prefix / "share" / "torvex" / "manifest.xml", prefix / "share" / "torvex" / "default.ico"};
    for (const fs::path &needed : {k.windowed, k.console, k.manifest, k.default_icon}) {
        if (!fs::exists(needed)) {
            // Say where the kit was looked for and how to point torvex at another one: a torvex copied
            // away from its kit meets this first.
            throw failure(exit_kit, "the launcher kit is incomplete: '" + platform::display(needed) + "' is missing (" +
                                        (forced != nullptr ? "TORVEX_KIT is '" + printable(forced) + "'"
                                                           : "looked for beside torvex, in '" +
                                                                 platform::display(prefix) +
                                                                 "'; keep bin/ with lib/ and share/, or set TORVEX_KIT to the kit's folder") +
                                        ")");
        }
    }
    return k;
}

std::u16string settings_text(const std::string &value, const char *what) {
    auto wide = utf8_to_utf16(value);
    if (!wide) throw failure(exit_usage, std::string("the ") + what + " is not valid UTF-8");
    if (wide->find(u'\0') != std::u16string::npos) throw failure(exit_usage, std::string("the ") + what + " holds a NUL");
    return *wide;
}

std::vector<unsigned char> read_input(const fs::path &file, const char *what) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) throw failure(exit_bad_input, std::string("the ") + what + " '" + platform::display(file) + "' is not a file");
    return read_file(file);
}

version_texts version_info(const build_options &o) {
    version_texts v;
    v.file_numbers = version_numbers(o.file_version);
    v.product_numbers = version_numbers(o.product_version);
    v.strings = {
        {u"CompanyName", settings_text(o.company, "company name")},
        {u"FileDescription", settings_text(o.file_description, "file description")},
        {u"FileVersion", settings_text(o.file_version, "file version")},
        {u"InternalName", settings_text(platform::utf8(o.output.stem()), "output name")},
        {u"LegalCopyright", settings_text(o.copyright, "copyright")},
        {u"OriginalFilename", settings_text(platform::utf8(o.output.filename()), "output name")},
        {u"ProductName", settings_text(o.product, "product name")},
        {u"ProductVersion", settings_text(o.product_version, "product version")},
    };
    return v;
}

std::vector<resource_entry> launcher_resources(const build_options &o, const kit &k) {
    std::vector<resource_entry> resources;
    resources.push_back({rt_manifest, 1, read_input(k.manifest, "manifest")});
    fs::path icon = o.icon ? *o.icon : k.default_icon;
    for (resource_entry &e : icon_resources(read_input(icon, "icon"), platform::display(icon))) resources.push_back(std::move(e));
    if (o.splash) {
        std::vector<unsigned char> png = read_input(*o.splash, "splash image");
        static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        // The launcher would silently show nothing; say so now.
        if (!o.unchecked && (png.size() < 8 || !std::equal(signature, signature + 8, png.begin()))) {
            throw failure(exit_bad_input, "the splash image '" + platform::display(*o.splash) + "' is not a PNG image");
        }
        resources.push_back({rt_rcdata, splash_resource_id, std::move(png)});
    }
    resources.push_back({rt_version, 1, version_resource(version_info(o))});
    return resources;
}

// The start of the program the launcher will start: enough for its PE headers. `given` is the
// --payload-block's bytes, when the build has one.
std::vector<unsigned char> main_program_head(const build_options &o, const std::span<const unsigned char> *given) {
    constexpr std::size_t head_size = 64 * 1024;
    if (given != nullptr) {
        // A block that cannot be read this far is refused before (or, with --unchecked, embedded as
        // it is): either way there is no program to look at.
        try {
            auto first = first_record_head(*given, head_size);
            return first ? first->second : std::vector<unsigned char>();
        } catch (const failure &) {
            return {};
        }
    }
    std::string relative = o.pack.main;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    std::ifstream in(o.pack.app_dir / platform::from_utf8(relative), std::ios::binary);
    std::vector<unsigned char> head(head_size);
    in.read(reinterpret_cast<char *>(head.data()), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return head;
}

// The level the main program's manifest (resource 1 of type 24) asks for; as the invoker when it has
// none, or is no program torvex can read. `given`: the --payload-block's bytes, when the build has one.
execution_level main_program_level(const build_options &o, const std::span<const unsigned char> *given) {
    // Resources usually sit at a program's end: the first record is decoded this far at most.
    constexpr std::size_t block_head_limit = 64u << 20;
    std::optional<execution_level> level;
    if (given != nullptr) {
        try {
            auto first = first_record_head(*given, block_head_limit);
            if (first) {
                if (auto manifest = pe_resource(first->second, rt_manifest, 1)) level = requested_execution_level(*manifest);
            }
        } catch (const failure &) {
        }
    } else {
        std::string relative = o.pack.main;
        std::replace(relative.begin(), relative.end(), '\\', '/');
        fs::path main = o.pack.app_dir / platform::from_utf8(relative);
        std::error_code ec;
        if (fs::is_regular_file(main, ec) && fs::file_size(main, ec) > 0) {
            mapped_file program(main);
            if (auto manifest = pe_resource(program.bytes(), rt_manifest, 1)) level = requested_execution_level(*manifest);
        }
    }
    return level.value_or(execution_level::as_invoker);
}

// A console program gets the console launcher, so that a shell waits for it and it shares the
// console; anything else gets the windowed one.
build_report choose_form(const build_options &o, const std::vector<unsigned char> &main_head) {
    build_report report;
    if (o.form) {
        report.form = *o.form;
        return report;
    }
    std::optional<std::uint16_t> subsystem = pe_subsystem(main_head);
    if (!subsystem) {
        report.notes.push_back("the main program is not a Windows executable: building the windowed launcher "
                      "(--subsystem console to change that)");
    } else if (*subsystem == subsystem_console) {
        report.form = launcher_form::console;
    } else if (*subsystem != subsystem_windows) {
        report.notes.push_back("the main program's subsystem is " + std::to_string(*subsystem) +
                      ", neither windowed nor console: building the windowed launcher");
    }
    return report;
}
}  // namespace

const char *form_name(launcher_form form) { return form == launcher_form::console ? "console" : "windowed"; }

namespace {
std::optional<std::string> placeholder_problem(const std::string &text, bool with_target) {
    bool inside = false;
    std::string name;
    for (char c : text) {
        if (c == '{') {
            if (inside) return "a \"{\" inside a placeholder";
            inside = true;
            name.clear();
        } else if (c == '}') {
            if (!inside) return "a \"}\" outside a placeholder";
            bool target = with_target && placeholder_name_is(name.data(), name.size(), fixed_arguments_target_placeholder);
            if (!target && !known_placeholder(name)) return "unknown placeholder {" + name + "}";
            inside = false;
        } else if (inside) {
            name.push_back(c);
        }
    }
    if (inside) return "a placeholder without its closing \"}\"";
    return std::nullopt;
}
}  // namespace

std::optional<std::string> template_problem(const std::string &text) {
    if (text.empty()) return "the template is empty";
    // A path holds none of these: the target could be made, but no file in it opened. The one
    // exception is the prefix that asks Windows to take the rest as it stands (\\?\ and \\.\,
    // as in \\?\GLOBALROOT\... or \\?\C:\...), which only ever comes first.
    std::string_view rest = text;
    if (rest.starts_with("\\\\?\\") || rest.starts_with("\\\\.\\")) rest.remove_prefix(4);
    for (char c : rest) {
        if (static_cast<unsigned char>(c) < 0x20) return "a control character, which no Windows path holds";
        if (std::strchr("<>\"|?*", c) != nullptr) return std::string("the character '") + c + "', which Windows reserves";
    }
    return placeholder_problem(text, false);
}

std::optional<std::string> fixed_arguments_problem(const std::string &text) { return placeholder_problem(text, true); }

std::string padded_version(const std::string &version) {
    std::vector<std::string> parts;
    std::stringstream in(version);
    for (std::string part; std::getline(in, part, '.');) parts.push_back(part);
    if (version.empty() || version.back() == '.' || parts.empty() || parts.size() > 4) return version;
    for (const std::string &part : parts) {
        if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) return version;
    }
    std::string out = version;
    for (std::size_t i = parts.size(); i < 4; ++i) out += ".0";
    return out;
}

std::optional<std::array<std::uint16_t, 4>> exact_version_numbers(const std::string &text) {
    std::array<std::uint16_t, 4> numbers{0, 0, 0, 0};
    std::size_t count = 0, at = 0;
    for (;;) {
        std::size_t end = text.find('.', at);
        std::string part = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (part.empty() || part.size() > 5 || part.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        unsigned long value = std::stoul(part);
        if (value > 65535 || count == 4) return std::nullopt;
        numbers[count++] = static_cast<std::uint16_t>(value);
        if (end == std::string::npos) return numbers;
        at = end + 1;
    }
}

resource_version resource_version_of(const std::string &version, const char *names) {
    if (exact_version_numbers(version)) return {padded_version(version), std::nullopt};
    // The numbers at its start, as a reader of "v1.2" or "2.0-beta.1" takes them; the rest of the text
    // stays in {VERSION} and in the folder it names.
    std::size_t at = (version.size() > 1 && (version[0] == 'v' || version[0] == 'V') && version[1] >= '0' && version[1] <= '9') ? 1 : 0;
    std::vector<std::string> parts;
    while (parts.size() < 4 && at < version.size() && version[at] >= '0' && version[at] <= '9') {
        std::size_t end = version.find_first_not_of("0123456789", at);
        parts.push_back(version.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end;
        if (at == std::string::npos || version[at] != '.' || at + 1 >= version.size() || version[at + 1] < '0' ||
            version[at + 1] > '9') {
            break;
        }
        ++at;
    }
    std::string shown = printable(version);
    if (parts.empty()) {
        throw failure(exit_usage, "the version '" + shown + "' starts with no number, and the version resource holds four: give " +
                                      names);
    }
    std::string numbers;
    for (const std::string &part : parts) {
        if (part.size() > 5 || std::stoul(part) > 65535) {
            throw failure(exit_usage, "the version '" + shown + "' has the number " + part +
                                          ", and the version resource holds none over 65535: give " + names);
        }
        if (!numbers.empty()) numbers += '.';
        numbers += std::to_string(std::stoul(part));
    }
    std::string text = padded_version(numbers);
    return {text, "the version '" + shown + "' is not one to four numbers: the version resource gets " + text + " (" + names +
                      " to choose other numbers)"};
}

namespace {
// A setting that a target template puts into a path must stay one folder name: a version like
// "1.0/../../x" would otherwise lead out of the product's folder, and a product "My/App" would make
// two levels of it.
void check_path_text(const build_options &o, template_placeholder placeholder, const std::string &value, const char *option) {
    std::string wanted = std::string("{") + template_placeholder_names[placeholder] + "}";
    std::vector<template_placeholder> used = placeholders_in(o.target_template);
    if (std::find(used.begin(), used.end(), placeholder) == used.end() || value.empty()) return;
    std::u16string text = settings_text(value, option);
    std::optional<std::string> problem;
    if (text.find_first_of(u"\\/") != std::u16string::npos) {
        problem = "it holds a path separator ('\\' or '/'), and it must be one folder name";
    } else if (text == u"." || text == u"..") {
        problem = "'.' and '..' name a folder that is already there, not one of its own";
    } else {
        problem = windows_component_problem(text);
    }
    if (problem) {
        throw failure(exit_usage, std::string("--") + option + " '" + printable(value) + "' goes into the target directory " +
                                      wanted + ", and Windows cannot hold it there: " + *problem);
    }
}

// The target template's parts with this build's own texts in place; the values only known at start-up
// stand in with their shortest length (a folder placeholder with its end, which starts a part).
std::vector<std::u16string> template_parts_at_least(const build_options &o) {
    std::u16string expanded;
    const std::string &t = o.target_template;
    for (std::size_t at = 0; at < t.size();) {
        std::size_t end = t[at] == '{' ? t.find('}', at) : std::string::npos;
        if (end == std::string::npos) {
            std::size_t next = t.find('{', at + 1);
            expanded += settings_text(t.substr(at, next == std::string::npos ? std::string::npos : next - at), "target template");
            at = next == std::string::npos ? t.size() : next;
            continue;
        }
        switch (find_template_placeholder(t.data() + at + 1, end - at - 1)) {
            case placeholder_company: expanded += settings_text(o.company, "company name"); break;
            case placeholder_product: expanded += settings_text(o.product, "product name"); break;
            case placeholder_version: expanded += settings_text(o.version, "version"); break;
            case placeholder_file_version: expanded += settings_text(o.file_version, "file version"); break;
            case placeholder_product_version: expanded += settings_text(o.product_version, "product version"); break;
            case placeholder_pid: expanded += u"1"; break;
            case placeholder_random: expanded += u"RRRRRRRRRRR"; break;
            case placeholder_time_us: expanded += u"000000"; break;
            case placeholder_time: expanded += u"1"; break;
            default: expanded += u"\\"; break;
        }
        at = end + 1;
    }
    std::vector<std::u16string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t cut = expanded.find_first_of(u"\\/", start);
        parts.push_back(expanded.substr(start, cut == std::u16string::npos ? std::u16string::npos : cut - start));
        if (cut == std::u16string::npos) return parts;
        start = cut + 1;
    }
}

// Every start would fail to make a folder of a longer name.
void check_template_part_lengths(const build_options &o) {
    for (const std::u16string &part : template_parts_at_least(o)) {
        if (part.size() > max_component_units) {
            throw failure(exit_usage, "the target template '" + printable(o.target_template) + "' makes a folder name of " +
                                          std::to_string(part.size()) + " UTF-16 units with this build's texts in it ('" +
                                          printable(part.substr(0, 24)) + "...'), and Windows holds at most " +
                                          std::to_string(max_component_units) + " in one name");
        }
    }
}

// Whether the template's last part (after the last separator) holds a version placeholder.
bool last_part_names_a_version(const std::string &t) {
    std::size_t end = t.find_last_not_of("\\/");
    if (end == std::string::npos) return false;
    std::size_t start = t.find_last_of("\\/", end);
    std::string last = t.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start == std::string::npos ? 0 : start + 1));
    std::vector<template_placeholder> used = placeholders_in(last);
    return std::any_of(used.begin(), used.end(), [](template_placeholder p) {
        return p == placeholder_version || p == placeholder_file_version || p == placeholder_product_version;
    });
}

bool template_has_run_unique_placeholder(const std::string &t) {
    std::vector<template_placeholder> used = placeholders_in(t);
    return std::any_of(used.begin(), used.end(), placeholder_is_run_unique);
}

// Whether the template, with the build's own texts in place, has a part that Windows reads as "this
// folder" or "the folder above": "." or "..", also as "...", ". ." or ".. " (Windows drops a part's
// trailing dots and spaces), between backslashes or forward slashes, runs of them included. The values
// only known at start-up (folders, process id, time, random text) are never such a part on their own.
bool template_has_dot_part(const build_options &o) {
    std::string expanded;
    const std::string &t = o.target_template;
    for (std::size_t at = 0; at < t.size();) {
        std::size_t end = t[at] == '{' ? t.find('}', at) : std::string::npos;
        if (end == std::string::npos) {
            expanded.push_back(t[at++]);
            continue;
        }
        switch (find_template_placeholder(t.data() + at + 1, end - at - 1)) {
            case placeholder_company: expanded += o.company; break;
            case placeholder_product: expanded += o.product; break;
            case placeholder_version: expanded += o.version; break;
            case placeholder_file_version: expanded += o.file_version; break;
            case placeholder_product_version: expanded += o.product_version; break;
            default: expanded += "x"; break;
        }
        at = end + 1;
    }
    std::size_t start = 0;
    for (;;) {
        std::size_t cut = expanded.find_first_of("\\/", start);
        std::string part = expanded.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
        if (part.find('.') != std::string::npos && part.find_first_not_of(". ") == std::string::npos) return true;
        if (cut == std::string::npos) return false;
        start = cut + 1;
    }
}

// The most payload block a launcher file may hold: the whole file stays under max_launcher_file. What
// is not payload is the kit image, the resources and the settings (the slack covers the settings,
// the headers and the alignment).
std::uint64_t max_payload_in_file(const kit &k, const std::vector<resource_entry> &resources) {
    std::error_code ec;
    std::uint64_t rest = std::max(fs::file_size(k.windowed, ec), fs::file_size(k.console, ec)) + (std::uint64_t{1} << 16);
    for (const resource_entry &r : resources) rest += r.data.size() + 64;
    return rest < max_launcher_file ? max_launcher_file - rest : 1;
}

std::string too_big_message(const build_options &o) {
    std::string what = o.payload_block ? "the payload block '" + platform::display(*o.payload_block) + "'"
                                       : "the application in '" + platform::display(o.pack.app_dir) + "', compressed,";
    return what + " would make the launcher pass " + std::to_string(max_launcher_file / 1048576) +
           " MiB, and Windows starts no program file of 4 GiB or more (1 MiB is kept for a signature): ship the "
           "largest data beside the launcher, or try a higher --level";
}

// Everything that can be checked before any compression: a mistake found after minutes of packing
// costs the user those minutes.
void check_before_packing(const build_options &o) {
    std::error_code ec;
    if (o.output.filename().empty() || fs::is_directory(o.output, ec)) {
        throw failure(exit_usage, "-o '" + platform::display(o.output) + "' is a directory; give the launcher's file name");
    }
    if (!o.payload_block) {
        fs::path app = fs::weakly_canonical(o.pack.app_dir, ec);
        fs::path out = fs::weakly_canonical(fs::absolute(o.output, ec), ec);
        auto [app_end, out_it] = std::mismatch(app.begin(), app.end(), out.begin(), out.end());
        if (!app.empty() && app_end == app.end()) {
            throw failure(exit_usage, "the output '" + platform::display(o.output) + "' lies inside --app-dir '" +
                                          platform::display(o.pack.app_dir) +
                                          "': the next build would pack it; write it somewhere else");
        }
    }
    if (o.remove_old_versions) {
        if (o.remove_after_exit || template_has_run_unique_placeholder(o.target_template)) {
            throw failure(exit_usage, "--remove-old-versions wants a target that stays from run to run; the template '" +
                                          o.target_template + "' is new for every run");
        }
        if (!last_part_names_a_version(o.target_template)) {
            throw failure(exit_usage, "--remove-old-versions wants {VERSION} (or {FILE_VERSION}, {PRODUCT_VERSION}) in the "
                                      "last part of the target template, so that other versions lie beside the target; "
                                      "the template is '" + o.target_template + "'");
        }
    }
    if (o.remove_after_exit && !o.unchecked && !template_has_run_unique_placeholder(o.target_template)) {
        throw failure(exit_usage, "--remove-after-exit needs a target template that is new for every run, with {PID}, "
                                  "{TIME_US} or {RANDOM} in it (the template is '" + o.target_template + "')");
    }
    if (o.remove_after_exit && !o.unchecked && template_has_dot_part(o)) {
        throw failure(exit_usage, "--remove-after-exit refuses a target template with a '.' or '..' part, which can lead "
                                  "out of the run's own folder (the template is '" + o.target_template + "')");
    }
    check_path_text(o, placeholder_product, o.product, "product");
    check_path_text(o, placeholder_company, o.company, "company");
    check_path_text(o, placeholder_version, o.version, "version");
    check_path_text(o, placeholder_file_version, o.file_version, "file-version");
    check_path_text(o, placeholder_product_version, o.product_version, "product-version");
    if (!o.unchecked) check_template_part_lengths(o);
}

// The launcher's paths are at most path_max_units long: the target template's own text, a backslash
// and the longest name must fit before any placeholder adds to them (the launcher would end without
// a word).
void check_paths_fit(const build_options &o, std::size_t longest_name) {
    if (o.unchecked) return;
    std::u16string text = settings_text(o.target_template, "target template");
    std::size_t literal = 0;
    bool inside = false;
    for (char16_t c : text) {
        if (c == u'{') inside = true;
        else if (c == u'}') inside = false;
        else if (!inside) ++literal;
    }
    if (literal + 1 + longest_name > path_max_units) {
        throw failure(exit_usage, "the target template's own text (" + std::to_string(literal) +
                                      " UTF-16 units) and the longest name in the application (" + std::to_string(longest_name) +
                                      ") make paths longer than the launcher's " + std::to_string(path_max_units) + " units");
    }
}


// The main program must be one Windows can start: refused before packing otherwise.
// A batch file is started by the system through cmd.exe: what its content is says nothing.
bool is_batch_file(const std::u16string &name) {
    std::u16string folded = fold_case(name);
    return folded.ends_with(u".BAT") || folded.ends_with(u".CMD");
}

void check_main_program(const build_options &o, const std::vector<unsigned char> &head,
                        const std::span<const unsigned char> *given) {
    if (o.payload_block) {
        // The block's first record: a launcher would fail at CreateProcess with it, after unpacking.
        if (o.unchecked || given == nullptr) return;
        std::optional<std::pair<record, std::vector<unsigned char>>> first;
        try {
            first = first_record_head(*given, 0);
        } catch (const failure &) {
            return;  // refused already by the block's own check
        }
        if (first && is_batch_file(first->first.name)) return;
        if (std::optional<std::string> problem = unstartable_program_problem(head)) {
            throw failure(exit_bad_input, "the payload block's main program (its first record) " + *problem +
                                              ": a launcher could not start it; --unchecked builds it anyway");
        }
        return;
    }
    std::error_code ec;
    if (!fs::exists(o.pack.app_dir, ec)) {
        throw failure(exit_bad_input, "the application directory '" + platform::display(o.pack.app_dir) + "' does not exist");
    }
    if (!fs::is_directory(o.pack.app_dir, ec)) {
        throw failure(exit_bad_input, "--app-dir '" + platform::display(o.pack.app_dir) + "' is not a directory");
    }
    if (o.unchecked) return;
    if (head.empty()) {
        throw failure(exit_bad_input, "the main file '" + printable(o.pack.main) + "' is not a file in '" +
                                          platform::display(o.pack.app_dir) + "'");
    }
    if (is_batch_file(utf8_to_utf16(o.pack.main).value_or(u""))) return;
    if (std::optional<std::string> problem = unstartable_program_problem(head)) {
        throw failure(exit_bad_input, "the main file '" + printable(o.pack.main) + "' " + *problem +
                                          "; --unchecked builds it anyway");
    }
}

// The quick check keeps a record, and --remove-old-versions a marker, of its own name among the
// application's top-level files: an application file of that name would be overwritten by it.
struct reserved_name {
    const char *name;
    const char *option;
    std::u16string folded;  // the name as fold_case gives it, to compare with
};

std::vector<reserved_name> reserved_names(const build_options &o) {
    std::vector<reserved_name> names;
    // A block given unchecked is embedded as it is, without being read.
    if (!o.unchecked || !o.payload_block) names.push_back({TORVEX_UNPACKING_JOURNAL_NAME, "every launcher", {}});
    if (o.quick_check) names.push_back({TORVEX_CHECK_RECORD_NAME, "--check quick", {}});
    if (o.remove_old_versions) names.push_back({TORVEX_VERSION_MARKER_NAME, "--remove-old-versions", {}});
    for (reserved_name &r : names) r.folded = fold_case(utf8_to_utf16(r.name).value());
    return names;
}

void refuse_reserved_name(const std::vector<reserved_name> &reserved, const std::u16string &name) {
    if (reserved.empty()) return;
    std::u16string folded = fold_case(name);
    for (const reserved_name &r : reserved) {
        if (folded == r.folded) {
            throw failure(exit_bad_input, std::string("the application has a file named ") + r.name + ", which " +
                                              r.option + " keeps for itself");
        }
    }
}

void check_reserved_names_in_tree(const std::vector<reserved_name> &reserved, const fs::path &app_dir) {
    std::error_code ec;
    for (const fs::directory_entry &e : fs::directory_iterator(app_dir, ec)) {
        if (std::optional<std::u16string> name = platform::utf16_file_name(e.path())) refuse_reserved_name(reserved, *name);
    }
}

void check_reserved_names_in_block(const std::vector<reserved_name> &reserved, std::span<const unsigned char> block) {
    // The whole stream is decoded: on a block of gigabytes, an interruption is seen between pieces.
    read_records(block, [&](const record &r) { refuse_reserved_name(reserved, r.name); },
                 [](const record &, std::span<const unsigned char>) { stop_if_interrupted(); });
}
}  // namespace

void check_payload_block(const build_options &o, std::span<const unsigned char> block, const progress_callback &progress) {
    const std::vector<reserved_name> reserved = reserved_names(o);
    std::string name = o.payload_block ? platform::display(*o.payload_block) : std::string("(given)");
    verify_result result;
    std::optional<std::u16string> taken;  // the first name the options keep for themselves
    auto note_taken = [&](const record &r) {
        if (taken) return;
        try {
            refuse_reserved_name(reserved, r.name);
        } catch (const failure &) {
            taken = r.name;
        }
    };
    try {
        result = verify_block(block, progress, note_taken);
    } catch (const failure &f) {
        if (f.code() != exit_bad_input) throw;
        throw failure(exit_bad_input, "the payload block '" + name + "': " + f.what());
    }
    if (result.problem) {
        throw failure(exit_bad_input, "the payload block '" + name + "' cannot work in a launcher: " + *result.problem +
                                          " (--unchecked embeds it anyway)");
    }
    if (taken) {
        try {
            refuse_reserved_name(reserved, *taken);
        } catch (const failure &f) {
            throw failure(exit_bad_input, "the payload block '" + name + "': " + f.what());
        }
    }
    check_paths_fit(o, result.longest_name);
}

build_report build_launcher(build_options o) {
    if (auto problem = template_problem(o.target_template); problem && !o.unchecked) {
        throw failure(exit_usage, "bad --target-template '" + o.target_template + "': " + *problem);
    }
    if (auto problem = fixed_arguments_problem(o.fixed_arguments)) {
        throw failure(exit_usage, "bad --args '" + o.fixed_arguments + "': " + *problem +
                                      " (placeholders: {TARGET_DIR} and those of the target template)");
    }
    if (o.product.empty()) o.product = platform::utf8(o.output.stem());
    // The version resource holds four numbers of 0 to 65535: what the user gives for it is taken as
    // written or refused, and what torvex makes of --version is said when it is not the same text.
    for (const auto &[given, option] : {std::pair{&o.file_version, "--file-version"}, std::pair{&o.product_version, "--product-version"}}) {
        if (!given->empty() && !exact_version_numbers(*given)) {
            throw failure(exit_usage, std::string(option) + " wants one to four numbers from 0 to 65535 with dots between "
                                      "them, as the version resource holds it, not '" + printable(*given) + "'");
        }
    }
    std::vector<std::string> version_notes;
    std::optional<failure> version_failure;
    if (o.file_version.empty() || o.product_version.empty()) {
        const char *names = o.file_version.empty() && o.product_version.empty() ? "--file-version and --product-version"
                            : o.file_version.empty()                        ? "--file-version"
                                                                            : "--product-version";
        resource_version derived{o.version, std::nullopt};
        try {
            derived = resource_version_of(o.version, names);
        } catch (const failure &f) {
            // A version that cannot even be a folder name is named for that first, below.
            version_failure = f;
        }
        if (o.file_version.empty()) o.file_version = derived.text;
        if (o.product_version.empty()) o.product_version = derived.text;
        if (derived.note) version_notes.push_back(*derived.note);
    }
    if (o.file_description.empty()) o.file_description = o.product;
    check_before_packing(o);
    if (version_failure) throw *version_failure;

    kit k = find_kit();
    settings_texts texts = {
        settings_text(o.target_template, "target template"), settings_text(o.company, "company name"),
        settings_text(o.product, "product name"),            settings_text(o.version, "version"),
        settings_text(o.file_version, "file version"),       settings_text(o.product_version, "product version"),
        settings_text(o.fixed_arguments, "--args text")};
    std::vector<resource_entry> resources = launcher_resources(o, k);
    // A given block is mapped once, here, and what follows looks at these bytes (mapped, a block of
    // gigabytes costs the tool no memory of its own).
    const std::vector<reserved_name> reserved = reserved_names(o);
    std::unique_ptr<mapped_file> given_file;
    std::optional<std::span<const unsigned char>> given;
    if (o.payload_block) {
        std::error_code ec;
        if (!fs::is_regular_file(*o.payload_block, ec)) {
            throw failure(exit_bad_input, "the payload block '" + platform::display(*o.payload_block) + "' is not a file");
        }
        // Its size is known: a block that cannot go into the image asked for is refused before it is read.
        std::uint64_t size = fs::file_size(*o.payload_block, ec);
        if (!ec && size > max_launcher_image && o.placement == payload_placement::image) {
            throw failure(exit_bad_input, "the payload block '" + platform::display(*o.payload_block) + "' is " +
                                              std::to_string(size / 1000000) + " MB; Windows loads no program image past "
                                              "about 2 GB, so torvex stops at " + std::to_string(max_launcher_image / 1000000) +
                                              " MB in the image (--payload-placement auto or overlay puts it after the image)");
        }
        if (!ec && size > max_payload_in_file(k, resources)) throw failure(exit_bad_input, too_big_message(o));
        given_file = std::make_unique<mapped_file>(*o.payload_block);
        given = given_file->bytes();
        // Refuses a block that cannot work, before the launcher would; --unchecked embeds it as it is.
        if (!o.unchecked) {
            decode_progress_line progress("checking the payload block", o.pack.progress);
            check_payload_block(o, *given, progress.callback());
        } else if (!reserved.empty()) {
            check_reserved_names_in_block(reserved, *given);
        }
    } else if (!reserved.empty()) {
        check_reserved_names_in_tree(reserved, o.pack.app_dir);
    }
    std::vector<unsigned char> head;
    if (!o.form || !o.unchecked) head = main_program_head(o, given ? &*given : nullptr);
    check_main_program(o, head, given ? &*given : nullptr);
    build_report report = choose_form(o, head);
    report.notes.insert(report.notes.begin(), version_notes.begin(), version_notes.end());
    // The launcher asks for the rights its application needs: started without them it could not start
    // the application, and Windows asks the user once, at the launcher.
    report.level = o.level ? *o.level : main_program_level(o, given ? &*given : nullptr);
    if (!o.level && report.level != execution_level::as_invoker) {
        report.notes.push_back(std::string("the main program's manifest asks for ") + execution_level_name(report.level) +
                               ": so does the launcher's (--execution-level to change that)");
    }
    resources.front().data = manifest_with_level(std::move(resources.front().data), report.level);
    // Created now, so an output that cannot be written is known before any compression.
    output_file out(o.output);
    // The tree is walked once, before anything is packed: what it holds can be judged now.
    std::optional<app_tree> tree;
    if (!o.payload_block) {
        tree = collect_tree(o.pack.app_dir, o.pack.main, o.pack.exclude);
        check_paths_fit(o, tree->longest_name);
        if (!tree->empty_directories.empty()) report.notes.push_back(empty_directories_note(tree->empty_directories));
        if (!tree->outside_links.empty()) report.notes.push_back(outside_links_note(tree->outside_links));
        if (!tree->copies.empty()) report.notes.push_back(copies_note(tree->copies));
        if (std::string note = exclusions_note(tree->excluded); !note.empty()) report.notes.push_back(note);
        if (std::string note = elevated_programs_note(programs_asking_for_administrator(tree->entries)); !note.empty()) {
            report.notes.push_back(note);
        }
    }

    launch_settings launch;
    if (o.quick_check) launch.flags |= launch_quick_check;
    if (o.remove_old_versions) launch.flags |= launch_remove_old_versions;
    if (o.splash_until_window) launch.flags |= launch_splash_until_window;
    if (o.remove_after_exit) launch.flags |= launch_remove_after_exit;
    if (o.accept_shared_target) launch.flags |= launch_accept_shared_target;
    if (o.no_error_box) launch.flags |= launch_no_error_box;
    launch.splash_timeout_ms = o.splash_timeout_ms;
    launch.unpack_threads = o.unpack_threads;
    const fs::path &kit_image = report.form == launcher_form::console ? k.console : k.windowed;
    if (given) {
        // A given block is read where it is, and copied after the front.
        launch.payload_crc = crc32_of(*given);
        launch.payload_digest = sha256_of(*given);
        given.reset();  // the launcher is written from the file, in pieces
        given_file.reset();
        std::vector<unsigned char> front = build_block_front(texts, fs::file_size(*o.payload_block), launch);
        report.placement = write_launcher_image(kit_image, resources, std::move(front), *o.payload_block, out, o.placement);
    } else {
        // A packed tree is compressed straight into the launcher, at the place of its payload; the
        // front and the headers, which depend on the payload's size, are written once it is known.
        // The front's size depends on the texts alone.
        const std::size_t front_size = build_block_front(texts, 0, launch).size();
        launcher_writer writer(kit_image, resources, front_size, out, o.placement, block_bound(*tree));
        pack_options limited = o.pack;
        limited.max_block_bytes = max_payload_in_file(k, resources);
        limited.too_big_message = too_big_message(o);
        pack_result packed = pack_app(limited, writer, &*tree);
        launch.payload_crc = packed.block_crc;
        launch.payload_digest = packed.block_digest;
        report.placement = writer.finish(build_block_front(texts, writer.payload_size(), launch));
    }
    if (out.size() > max_launcher_file) throw failure(exit_bad_input, too_big_message(o));
    out.commit();
    return report;
}

}  // namespace torvex
