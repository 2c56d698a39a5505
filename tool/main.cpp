// torvex: packs an application directory and builds the single-file launcher that carries it.
#include "build.h"
#include "build_block.h"
#include "pe_image.h"
#include "files.h"
#include "interrupt.h"
#include "main_file.h"
#include "project_file.h"
#include "errors.h"
#include "names.h"
#include "pack.h"
#include "payload_format.h"
#include "platform.h"
#include "sha256.h"

#include <zlib.h>

#include <cstdio>
#include <memory>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace torvex;

namespace {

const char *const main_help =
    "torvex - pack an application directory into one self-unpacking Windows launcher\n"
    "\n"
    "Usage:\n"
    "  torvex build --app-dir DIR [--main REL_PATH] [-o OUT.exe] [options]\n"
    "  torvex build --payload-block FILE -o OUT.exe [options]\n"
    "  torvex build [--config FILE]   the options from a project file (default: ./torvex.json, read when\n"
    "                                 no --app-dir or --payload-block is given; --no-config: none)\n"
    "  torvex pack DIR [--main REL_PATH] -o PAYLOAD.bin [--level N] [--threads N] [--window-log N]\n"
    "              [--exclude PATTERN]... [--quiet]\n"
    "  torvex list FILE        records of a payload block or of a built launcher\n"
    "  torvex verify FILE      decode a block (or launcher) and check every record's checksum\n"
    "\n"
    "  torvex --version\n"
    "\n"
    "Run 'torvex COMMAND --help' (or 'torvex help COMMAND') for the options of a command.\n"
    "Exit codes: 0 done, 1 verification failed, 2 bad arguments, 3 unusable input,\n"
    "            4 launcher kit missing or unusable, 5 read or write failure,\n"
    "            130 interrupted (Ctrl+C, SIGTERM, SIGHUP; nothing of the run is left behind).\n";

const char *const pack_help =
    "Usage: torvex pack DIR [--main REL_PATH] -o PAYLOAD.bin [options]\n"
    "\n"
    "Writes the payload block of every file below DIR; REL_PATH (relative to DIR) comes first and is\n"
    "the program the launcher starts.\n"
    "\n"
    "  --main REL_PATH   the application's main executable, relative to DIR (default: the one\n"
    "                    .exe at the top of DIR, when there is exactly one)\n"
    "  -o, --output FILE the block to write\n"
    "  --level N         zstd level, 1 to 22 (default 9; 19 makes the launcher about 13 % smaller\n"
    "                    and the build about 24 times slower: see \"Speed and memory\" in the guide)\n"
    "  --threads N       compression threads (default: one per processor)\n"
    "  --window-log N    zstd window, 10 to 27 (default: as large as the payload needs, at most 23)\n"
    "  --exclude PATTERN leave out what matches, again and again: a name at any depth (*.pdb,\n"
    "                    logs), folders only with a trailing / (cache/), from DIR's top with a / in\n"
    "                    it (/tmp, data/*.log), any number of folders with ** (**/test/**);\n"
    "                    * ? [a-z] within a name; letter case ignored; the main file cannot be left out\n"
    "  --quiet           no progress line and no notes (failures are still reported)\n";

const char *const build_help =
    "Usage: torvex build (--app-dir DIR [--main REL_PATH] | --payload-block FILE) [-o OUT.exe] [options]\n"
    "\n"
    "Builds the launcher: one Windows executable that unpacks the payload into a per-user cache and\n"
    "starts the main executable with the same arguments.\n"
    "\n"
    "  --app-dir DIR            the application directory to pack\n"
    "  --main REL_PATH          its main executable, relative to DIR (default: the one .exe at\n"
    "                           the top of DIR, when there is exactly one)\n"
    "  --payload-block FILE     a block packed before (by 'torvex pack' or any packer of the format)\n"
    "  -o, --output OUT.exe     the launcher to write (default: <product>.exe in the current folder,\n"
    "                           the product being --product or the main executable's name)\n"
    "  --target-template T      where to unpack (default \"{CACHE_DIR}\\{PRODUCT}\\{VERSION}\")\n"
    "  --company TEXT           company name (version resource, {COMPANY})\n"
    "  --product TEXT           product name (default: the output's name without .exe)\n"
    "  --version TEXT           version (default 1.0.0)\n"
    "  --file-version TEXT      file version (default: the version padded to four numbers)\n"
    "  --product-version TEXT   product version (default: likewise)\n"
    "  --splash FILE.png        splash image shown until the application deletes its feedback file\n"
    "  --icon FILE.ico          the launcher's icon (default: torvex's own)\n"
    "  --file-description TEXT  the version resource's file description (default: the product name)\n"
    "  --copyright TEXT         the version resource's copyright line\n"
    "  --check full|quick       how a start checks the files already unpacked: every file's\n"
    "                           checksum (full, the default), or only each file's size and time\n"
    "                           against the record of the last complete unpacking (quick)\n"
    "  --splash-until signal|window\n"
    "                           the splash goes down when the application deletes its feedback file\n"
    "                           (signal, the default) or also when it shows a window (window)\n"
    "  --splash-timeout SECONDS the splash goes down after this long at the latest\n"
    "  --remove-after-exit      remove the target directory when the application has ended (only\n"
    "                           what that start created); the target template must be new for every\n"
    "                           run ({PID}, {TIME_US}, {RANDOM}) and have no '.' or '..' part\n"
    "  --remove-old-versions    a new version removes the older versions of the same product beside\n"
    "                           it while the application runs, never keeping it waiting (only\n"
    "                           folders a launcher of this product marked, none a running launcher\n"
    "                           uses); what is left when the application ends, a later start finishes\n"
    "  --accept-shared-target   run from a target that accounts other than the user, SYSTEM and\n"
    "                           the administrators can change, instead of refusing it (they could\n"
    "                           put their own DLLs into the application's folder)\n"
    "  --no-error-box           a windowed launcher that fails with no console and no redirected\n"
    "                           stream writes its message only there, never in a message box: for\n"
    "                           launchers that other programs start (default: a box on the desktop)\n"
    "  --unpack-threads N|auto  threads that create, write and close the unpacked files (1 to 8);\n"
    "                           auto (the default): one per processor, 2 to 4; 1 writes\n"
    "                           every file on the thread that decodes, as a slow spinning disk prefers\n"
    "  --args TEXT              arguments placed before the user's, written as on a command line\n"
    "                           (quotes as the application reads them); {TARGET_DIR} stands for the\n"
    "                           unpacked directory, the target template's placeholders work too:\n"
    "                           --args \"\\\"{TARGET_DIR}\\app\\main.js\\\"\" runs a packed script runtime's script\n"
    "  --execution-level asInvoker|highestAvailable|requireAdministrator\n"
    "                           the rights the launcher asks Windows for (default: those the main\n"
    "                           program's manifest asks for, so that a program that needs\n"
    "                           administrator rights gets one prompt, at the launcher)\n"
    "  --subsystem console|windows\n"
    "                           the launcher's form (default: that of the main program): a console\n"
    "                           launcher for a console program, so that a shell waits for it and it\n"
    "                           shares the console; a windowed one for everything else\n"
    "  --payload-placement image|overlay|auto\n"
    "                           where the payload goes: into the program image, or after it in the\n"
    "                           file (Windows loads no image near 2 GB); auto (the default) puts it\n"
    "                           after the image when the image would pass 1 GiB\n"
    "  --exclude PATTERN        leave out what matches (again and again): *.pdb, logs/, /cache,\n"
    "                           **/test/**, as for 'torvex pack'\n"
    "  --level N, --threads N, --window-log N, --quiet   as for 'torvex pack'\n"
    "  --config FILE            read options from a project file: a JSON object whose keys are these\n"
    "                           options without their dashes, {\"app-dir\": \"dist\", \"exclude\": [\"*.pdb\"],\n"
    "                           \"remove-old-versions\": true}; paths in it are relative to its folder;\n"
    "                           options given on the command line win. Without --config, torvex.json\n"
    "                           in the current folder is read only when the command line names neither\n"
    "                           --app-dir nor --payload-block\n"
    "  --no-config              read no project file\n"
    "  --unchecked              embed the template and the block even when they cannot work, to test\n"
    "                           how a launcher copes with damaged input (a block is otherwise checked\n"
    "                           as 'torvex verify' checks it, and refused with the first problem)\n"
    "\n"
    "Every switch (--quiet, --unchecked, --remove-after-exit, --remove-old-versions,\n"
    "--accept-shared-target) is turned off with --no-NAME or --NAME=false (on with --NAME=true), so a\n"
    "project file's value can be switched off from the command line.\n";

// The placeholder list of the build help, from the one list the launcher expands.
std::string placeholder_help() {
    // The text opens with a line break, which takes no column, hence the minus one: the heading
    // leaves the column at 47.
    std::string out = "\nPlaceholders of the template (any letter case):";
    std::size_t column = out.size() - 1;
    for (const char *name : template_placeholder_names) {
        std::string item = std::string(" {") + name + "}";
        // Breaks before a name that would pass column 100; one that ends exactly there stays. At
        // column 95, " {PID}" has 6 characters and would reach 101, so it starts a new line and
        // the column becomes 1 + 6 = 7. The break adds one space and the item brings its own,
        // which indents the line by two.
        if (column + item.size() > 100) {
            out += "\n ";
            column = 1;
        }
        out += item;
        column += item.size();
    }
    return out + "\n";
}

const char *const list_help =
    "Usage: torvex list FILE\n\nPrints size, checksum and name of every record of a payload block or of the\n"
    "block inside a built launcher, main executable first. For a launcher, its form (windowed or\n"
    "console), settings and whether it has a splash come first. The block is checked as 'verify'\n"
    "checks it: a problem ends the listing with the problem and exit code 1.\n";

const char *const verify_help =
    "Usage: torvex verify FILE\n\nChecks the block (of a payload file or a built launcher) as a launcher unpacks it:\n"
    "decodes the frame to its end within the launcher's window limit, checks every name by the\n"
    "launcher's rules (none Windows cannot hold, none naming one file twice), the main program, every\n"
    "record against its checksum, and the fill and count after the frame; for a launcher also its\n"
    "build block (flags, texts, offsets) and the payload's CRC-32 in it, and for a payload after\n"
    "the image its SHA-256, which ties it to the image.\n"
    "Reports the first problem and exits with 1; 'ok' means a launcher will unpack the block, and says\n"
    "how many records carried a checksum to check.\n";

// Options of one command: "--name value", "--name=value", flags, and positional arguments.
struct arguments {
    std::map<std::string, std::string> values;
    std::map<std::string, std::vector<std::string>> lists;  // options that may be given again and again
    std::vector<std::string> flags;
    std::vector<std::string> off;  // switches turned off by --no-NAME or --NAME=false
    std::vector<std::string> positional;

    bool has(const std::string &flag) const {
        return std::find(flags.begin(), flags.end(), flag) != flags.end();
    }
    // Whether the command line said anything of the switch, on or off.
    bool decided(const std::string &flag) const {
        return has(flag) || std::find(off.begin(), off.end(), flag) != off.end();
    }
    std::optional<std::string> get(const std::string &name) const {
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
    int number(const std::string &name, int fallback, int low, int high) const {
        auto text = get(name);
        if (!text) return fallback;
        try {
            // Digits only: stoi would also take " 3", "+3" and "3 ", which are typing mistakes as often
            // as not.
            if (!text->empty() && text->size() <= 9 && text->find_first_not_of("0123456789") == std::string::npos) {
                int value = std::stoi(*text);
                if (value >= low && value <= high) return value;
            }
        } catch (const std::exception &) {
        }
        throw failure(exit_usage, "--" + name + " wants a number from " + std::to_string(low) + " to " +
                                      std::to_string(high) + ", not '" + printable(*text) + "'");
    }
};

arguments parse(const std::vector<std::string> &argv, std::size_t first, const std::vector<std::string> &valued,
                const std::vector<std::string> &flag_names, const std::vector<std::string> &repeatable = {}) {
    arguments a;
    for (std::size_t i = first; i < argv.size(); ++i) {
        std::string arg = argv[i];
        if (arg == "-o") arg = "--output";
        if (arg == "-h") arg = "--help";
        if (arg.rfind("--", 0) != 0 || arg == "--") {
            a.positional.push_back(arg);
            continue;
        }
        std::string name = arg.substr(2), value;
        bool inline_value = false;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            inline_value = true;
        }
        bool is_flag = std::find(flag_names.begin(), flag_names.end(), name) != flag_names.end() && name != "help";
        // Every switch can be turned off as well as on: --no-NAME, --NAME=false (and --NAME=true), so
        // that a project file's value can be overridden from the command line.
        bool negated = !inline_value && name.starts_with("no-") &&
                       std::find(flag_names.begin(), flag_names.end(), name.substr(3)) != flag_names.end() &&
                       name.substr(3) != "help";
        if (negated || (is_flag && inline_value)) {
            std::string flag = negated ? name.substr(3) : name;
            if (!negated && value != "true" && value != "false") {
                throw failure(exit_usage, "--" + name + " wants true or false, not '" + printable(value) + "'");
            }
            bool on = !negated && value == "true";
            if ((on && std::find(a.off.begin(), a.off.end(), flag) != a.off.end()) || (!on && a.has(flag))) {
                throw failure(exit_usage, "--" + flag + " is turned both on and off");
            }
            (on ? a.flags : a.off).push_back(flag);
        } else if (name == "help" && std::find(flag_names.begin(), flag_names.end(), name) != flag_names.end() && !inline_value) {
            a.flags.push_back(name);
        } else if (is_flag && !inline_value) {
            if (std::find(a.off.begin(), a.off.end(), name) != a.off.end()) {
                throw failure(exit_usage, "--" + name + " is turned both on and off");
            }
            a.flags.push_back(name);
        } else if (std::find(repeatable.begin(), repeatable.end(), name) != repeatable.end()) {
            if (!inline_value) {
                if (i + 1 >= argv.size()) throw failure(exit_usage, "--" + name + " needs a value");
                value = argv[++i];
            }
            a.lists[name].push_back(value);
        } else if (std::find(valued.begin(), valued.end(), name) != valued.end()) {
            if (!inline_value) {
                if (i + 1 >= argv.size()) throw failure(exit_usage, "--" + name + " needs a value");
                value = argv[++i];
            }
            // Which of two values was meant cannot be guessed.
            if (a.values.count(name)) throw failure(exit_usage, "--" + name + " is given twice");
            a.values[name] = value;
        } else {
            throw failure(exit_usage, "unknown option --" + name + " (see --help)");
        }
    }
    return a;
}

// A note for the user on standard error; --quiet keeps them all back (failures are never held back).
void note(const arguments &a, const std::string &text) {
    if (!a.has("quiet")) std::fprintf(stderr, "note: %s\n", text.c_str());
}

pack_options pack_settings(const arguments &a) {
    pack_options p;
    p.main = a.get("main").value_or("");
    // 9: smaller and faster to build than the peers' launchers, and a start no slower than at 19
    // (bench/RESULTS.md); 19 saves another 13 % of size for a build 24 times as long.
    p.level = a.number("level", 9, 1, 22);
    p.threads = a.number("threads", 0, 1, 256);
    p.window_log = a.number("window-log", 0, 10, max_window_log);
    p.progress = !a.has("quiet");
    if (auto it = a.lists.find("exclude"); it != a.lists.end()) {
        for (const std::string &pattern : it->second) p.exclude.push_back(parse_exclude_pattern(pattern));
    }
    return p;
}

const std::vector<std::string> pack_valued = {"main", "output", "level", "threads", "window-log"};
const std::vector<std::string> pack_repeatable = {"exclude"};

int command_pack(const std::vector<std::string> &argv) {
    arguments a = parse(argv, 2, pack_valued, {"quiet", "help"}, pack_repeatable);
    if (a.has("help")) return std::fputs(pack_help, stdout), exit_ok;
    if (a.positional.size() != 1) throw failure(exit_usage, "pack wants one application directory (see --help)");
    if (!a.get("output")) throw failure(exit_usage, "pack needs -o PAYLOAD.bin");
    pack_options p = pack_settings(a);
    check_output_replaceable(platform::from_utf8(*a.get("output")));
    p.app_dir = platform::from_utf8(a.positional[0]);
    main_choice chosen = choose_main_file(p.app_dir, a.get("main"));
    if (chosen.note) note(a, *chosen.note);
    p.main = chosen.main;
    pack_result r = pack_app(p, platform::from_utf8(*a.get("output")));
    if (!r.empty_directories.empty()) note(a, empty_directories_note(r.empty_directories));
    if (!r.outside_links.empty()) note(a, outside_links_note(r.outside_links));
    if (!r.copies.empty()) note(a, copies_note(r.copies));
    if (std::string text = exclusions_note(r.excluded); !text.empty()) note(a, text);
    if (!a.has("quiet")) {
        std::fprintf(stderr, "packed %zu files, %llu bytes into %llu bytes (window 2^%d)\n", r.files,
                     static_cast<unsigned long long>(r.content_bytes), static_cast<unsigned long long>(r.block_bytes),
                     r.window_log);
    }
    return exit_ok;
}

// A name chosen by torvex replaces an earlier launcher of that name, never a file the user did not
// name: a program or document that happens to be called like the product stays.
void refuse_to_replace_a_stranger(const fs::path &output) {
    platform::file_info info = platform::inspect(output);
    if (info.kind == platform::file_info::missing) return;
    bool launcher = false;
    if (info.kind == platform::file_info::regular) {
        try {
            mapped_file existing(output);
            launcher = read_launcher(existing.bytes()).has_value();
        } catch (const failure &) {
        }
    }
    if (!launcher) {
        throw failure(exit_usage, "no -o given, and '" + platform::display(output) +
                                      "' in the current folder is not a launcher torvex built: give -o to replace it, "
                                      "or another name");
    }
}

// The options of build, which a project file may also give: every one of them, by its name without
// the dashes ("app-dir", "remove-after-exit", "exclude"); an option added here is known there too.
std::vector<std::string> build_valued() {
    std::vector<std::string> valued = pack_valued;
    for (const char *name : {"app-dir", "payload-block", "target-template", "company", "product", "version",
                             "file-version", "product-version", "splash", "icon", "subsystem", "check", "splash-until",
                             "splash-timeout", "file-description", "copyright", "args", "payload-placement", "unpack-threads",
                             "execution-level"}) {
        valued.push_back(name);
    }
    return valued;
}
const std::vector<std::string> build_flags = {"quiet", "unchecked", "remove-after-exit", "remove-old-versions",
                                              "accept-shared-target", "no-error-box"};
// Options that name a file or folder: given in a project file, relative to the file's own folder, as
// in the project files of other tools (the build then works from any current folder).
const std::vector<std::string> build_path_options = {"app-dir", "payload-block", "output", "splash", "icon"};
const char *const default_project_file = "torvex.json";

bool listed(const std::vector<std::string> &names, const std::string &name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// "appDir" or "app_dir" for "app-dir": the spelling of other tools' files.
std::string dashed(const std::string &key) {
    std::string out;
    for (char c : key) {
        if (c >= 'A' && c <= 'Z') {
            if (!out.empty()) out += '-';
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out += c == '_' ? '-' : c;
        }
    }
    return out;
}

// The options of the project file under those of the command line, which win: a value or a list
// given on the command line replaces the file's; a flag set in either is set.
void add_project_file(arguments &a, const fs::path &file, const std::vector<std::string> &valued,
                      const std::vector<std::string> &flags, const std::vector<std::string> &repeatable) {
    std::string shown = platform::display(file);
    fs::path folder = file.parent_path();
    std::vector<std::string> args;
    for (const project_setting &s : read_project_file(file)) {
        std::string where = "'" + shown + "', line " + std::to_string(s.line) + ": \"" + printable(s.key) + "\"";
        if (s.key == "help" || s.key == "config") throw failure(exit_usage, where + " is for the command line only");
        if (listed(flags, s.key)) {
            if (s.kind != project_setting::boolean) throw failure(exit_usage, where + " wants true or false");
            if (s.value == "true") args.push_back("--" + s.key);
        } else if (listed(repeatable, s.key)) {
            // A text where the list belongs is refused, not taken as a list of one: the file's reader
            // would otherwise learn a second spelling that other tools reading the file do not know.
            if (s.kind != project_setting::list) {
                throw failure(exit_usage, where + " wants a list of texts, as in [\"*.pdb\"]" +
                                              (s.kind == project_setting::text ? ", not one text" : ""));
            }
            for (const std::string &item : s.items) {
                args.push_back("--" + s.key + "=" + item);
            }
        } else if (listed(valued, s.key)) {
            if (s.kind != project_setting::text && s.kind != project_setting::number) {
                throw failure(exit_usage, where + " wants a text" + (s.kind == project_setting::boolean ? " or a number, not true or false" : ""));
            }
            std::string value = s.value;
            if (listed(build_path_options, s.key) && !value.empty()) {
                fs::path path = platform::from_utf8(value);
                if (path.is_relative() && !folder.empty()) value = platform::utf8(folder / path);
            }
            args.push_back("--" + s.key + "=" + value);
        } else {
            std::string known = dashed(s.key);
            bool near = known != s.key && (listed(flags, known) || listed(valued, known) || listed(repeatable, known));
            throw failure(exit_usage, where + " is not an option of 'torvex build'" +
                                          (near ? " (did you mean \"" + known + "\"?)"
                                                : " (the keys are the options of 'torvex build --help' without their dashes)"));
        }
    }
    arguments from_file = parse(args, 0, valued, flags, repeatable);
    // The payload comes from a block or from a directory: a command line that names one takes neither
    // half of the file's other choice.
    bool block_given = a.get("payload-block").has_value();
    bool directory_given = a.get("app-dir").has_value() || a.get("main").has_value();
    for (const auto &[name, value] : from_file.values) {
        if (block_given && (name == "app-dir" || name == "main")) continue;
        if (directory_given && name == "payload-block") continue;
        a.values.emplace(name, value);
    }
    for (const auto &[name, items] : from_file.lists) a.lists.emplace(name, items);
    // A switch the command line turned on or off stays so; the file decides only the others.
    for (const std::string &flag : from_file.flags) {
        if (!a.decided(flag)) a.flags.push_back(flag);
    }
}


int command_build(const std::vector<std::string> &argv) {
    std::vector<std::string> valued = build_valued();
    valued.push_back("config");
    std::vector<std::string> flags = build_flags;
    flags.push_back("help");
    flags.push_back("no-config");
    arguments a = parse(argv, 2, valued, flags, pack_repeatable);
    if (a.has("help")) return std::fputs((build_help + placeholder_help()).c_str(), stdout), exit_ok;
    std::vector<std::string> early_notes;
    if (auto config = a.get("config")) {
        if (a.has("no-config")) throw failure(exit_usage, "--config and --no-config contradict each other");
        add_project_file(a, platform::from_utf8(*config), build_valued(), build_flags, pack_repeatable);
        early_notes.push_back("reading the options in '" + platform::display(platform::from_utf8(*config)) +
                              "' (the command line's win over them)");
    } else if (!a.has("no-config") && platform::inspect(default_project_file).kind != platform::file_info::missing) {
        // The file in the current folder is the build's source only when the command line names none:
        // a build that names its application or block is not changed by a file that happens to lie
        // where it is run.
        if (!a.get("app-dir") && !a.get("payload-block")) {
            add_project_file(a, default_project_file, build_valued(), build_flags, pack_repeatable);
            early_notes.push_back(std::string("reading the options in ") + default_project_file +
                                  " in the current folder (the command line's win over them; --no-config to leave it)");
        } else {
            early_notes.push_back(std::string("not reading ") + default_project_file + " in the current folder: the command line "
                                  "names the application (--config " + default_project_file + " to use it too)");
        }
    }
    for (const std::string &text : early_notes) note(a, text);
    if (!a.positional.empty()) throw failure(exit_usage, "unexpected argument '" + a.positional[0] + "' (see --help)");
    build_options o;
    o.pack = pack_settings(a);
    // Before anything is read: an output that cannot be replaced is said now, not after the packing.
    if (auto output = a.get("output")) check_output_replaceable(platform::from_utf8(*output));
    std::vector<std::string> notes;
    if (a.get("payload-block")) {
        if (a.get("app-dir") || a.get("main")) throw failure(exit_usage, "give either --payload-block or --app-dir with --main");
        o.payload_block = platform::from_utf8(*a.get("payload-block"));
    } else {
        if (!a.get("app-dir")) throw failure(exit_usage, "build needs --app-dir DIR (with --main REL_PATH), or --payload-block FILE");
        o.pack.app_dir = platform::from_utf8(*a.get("app-dir"));
        main_choice chosen = choose_main_file(o.pack.app_dir, a.get("main"));
        if (chosen.note) notes.push_back(*chosen.note);
        o.pack.main = chosen.main;
    }
    if (auto output = a.get("output")) {
        o.output = platform::from_utf8(*output);
    } else {
        // Named after the product, as the product is named after the output when -o is given.
        std::string product = a.get("product").value_or("");
        if (product.empty()) {
            if (o.payload_block) throw failure(exit_usage, "build needs -o OUT.exe, or --product to name it");
            product = platform::utf8(platform::from_utf8(o.pack.main).stem());
        }
        o.output = default_output(product);
        refuse_to_replace_a_stranger(o.output);
        check_output_replaceable(o.output);
        notes.push_back("no -o given: writing '" + platform::display(o.output) + "' in the current folder");
    }
    for (const std::string &text : notes) note(a, text);
    if (auto t = a.get("target-template")) o.target_template = *t;
    o.company = a.get("company").value_or("");
    o.product = a.get("product").value_or("");
    if (auto v = a.get("version")) o.version = *v;
    o.file_version = a.get("file-version").value_or("");
    o.product_version = a.get("product-version").value_or("");
    if (auto s = a.get("splash")) o.splash = platform::from_utf8(*s);
    if (auto i = a.get("icon")) o.icon = platform::from_utf8(*i);
    o.unchecked = a.has("unchecked");
    o.file_description = a.get("file-description").value_or("");
    o.copyright = a.get("copyright").value_or("");
    o.remove_after_exit = a.has("remove-after-exit");
    o.remove_old_versions = a.has("remove-old-versions");
    o.accept_shared_target = a.has("accept-shared-target");
    o.no_error_box = a.has("no-error-box");
    o.fixed_arguments = a.get("args").value_or("");
    if (auto c = a.get("check")) {
        if (*c != "full" && *c != "quick") throw failure(exit_usage, "--check wants full or quick, not '" + printable(*c) + "'");
        o.quick_check = *c == "quick";
    }
    if (auto u = a.get("splash-until")) {
        if (*u != "signal" && *u != "window") {
            throw failure(exit_usage, "--splash-until wants signal or window, not '" + printable(*u) + "'");
        }
        o.splash_until_window = *u == "window";
    }
    o.splash_timeout_ms = static_cast<std::uint32_t>(a.number("splash-timeout", 0, 1, 3600)) * 1000u;
    if (auto u = a.get("unpack-threads"); u && *u != "auto") {
        if (u->empty() || u->size() > 1 || (*u)[0] < '1' || (*u)[0] > '0' + static_cast<int>(unpack_threads_max)) {
            throw failure(exit_usage, "--unpack-threads wants auto or a number from 1 to " +
                                          std::to_string(unpack_threads_max) + ", not '" + printable(*u) + "'");
        }
        o.unpack_threads = static_cast<std::uint32_t>((*u)[0] - '0');
    }
    if (auto p = a.get("payload-placement")) {
        if (*p == "image") {
            o.placement = payload_placement::image;
        } else if (*p == "overlay") {
            o.placement = payload_placement::overlay;
        } else if (*p != "auto") {
            throw failure(exit_usage, "--payload-placement wants image, overlay or auto, not '" + printable(*p) + "'");
        }
    }
    if (auto l = a.get("execution-level")) {
        o.level = execution_level_named(*l);
        if (!o.level) {
            throw failure(exit_usage, "--execution-level wants asInvoker, highestAvailable or requireAdministrator, not '" +
                                          printable(*l) + "'");
        }
    }
    if (auto s = a.get("subsystem")) {
        if (*s == "console") {
            o.form = launcher_form::console;
        } else if (*s == "windows") {
            o.form = launcher_form::windowed;
        } else {
            throw failure(exit_usage, "--subsystem wants console or windows, not '" + printable(*s) + "'");
        }
    }
    build_report report = build_launcher(o);
    for (const std::string &text : report.notes) note(a, text);
    std::string extension = platform::utf8(o.output.extension());
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
    if (extension != ".exe") {
        note(a, "'" + platform::display(o.output) + "' does not end in .exe: Explorer will not start it as a program");
    }
    if (!a.has("quiet")) {
        std::fprintf(stderr, "built %s (%s launcher, payload %s)\n", platform::display(o.output).c_str(),
                     form_name(report.form),
                     report.placement == payload_placement::overlay ? "after the image" : "in the image");
    }
    return exit_ok;
}

// The block in a launcher or block file; a file that holds none is named in the message, and so is a
// launcher that is damaged.
std::span<const unsigned char> named_block(std::span<const unsigned char> data, const std::string &file) {
    // A launcher is read through its build block or not at all: one cut short may still hold its whole
    // payload block, but Windows would not start it.
    if (std::optional<std::string> damage = launcher_damage(data)) {
        // Thrown outside the try below, so the message keeps its own wording and is not wrapped a
        // second time as "neither a launcher nor a payload block".
        throw failure(exit_bad_input, "'" + printable(file) + "' is a damaged launcher: " + *damage);
    }
    try {
        return locate_block(data);
    } catch (const failure &f) {
        // Data that begins with the magic is a payload block with something wrong further on, so
        // it is not called "neither". The size is tested first because std::equal would otherwise
        // read past the end of a shorter file. Both messages keep the code of the failure caught.
        if (data.size() >= payload_magic_size && std::equal(payload_magic, payload_magic + payload_magic_size, data.begin())) {
            throw failure(f.code(), "'" + printable(file) + "': " + f.what());
        }
        throw failure(f.code(), "'" + printable(file) + "' is neither a launcher nor a payload block: " + f.what());
    }
}

// What a launcher's build block holds that its launcher would not start with, beside its payload:
// a target template or fixed arguments it cannot expand, a payload CRC (or, after the image, a SHA-256)
// that is not its payload's.
// The reading of the block itself (offsets, flags, placement) is the launcher's, in read_launcher.
std::optional<std::string> launcher_settings_problem(const launcher_contents &l) {
    std::string t = utf16_to_utf8(l.texts[build_text_target_template]);
    if (std::optional<std::string> p = template_problem(t)) {
        return "its target template '" + printable(t) + "' cannot be expanded: " + *p;
    }
    std::string args = utf16_to_utf8(l.texts[build_text_fixed_arguments]);
    if (std::optional<std::string> p = fixed_arguments_problem(args)) {
        return "its fixed arguments '" + printable(args) + "' cannot be expanded: " + *p;
    }
    // After the image only the digest ties the payload to the image; the launcher checks it
    // there, first.
    if (l.placement == payload_placement::overlay) {
        if (!l.launch.has_digest) {
            return std::string("its payload lies after the image, and its build block (written before the payload's "
                               "digest) has no SHA-256 to prove it the image's own: the launcher refuses it");
        }
        if (sha256_of(l.payload) != l.launch.payload_digest) {
            return std::string("its payload's SHA-256 is not the one its build block holds");
        }
    }
    std::uint32_t crc = crc32_of(l.payload);
    if (crc != l.launch.payload_crc) {
        char line[128];
        std::snprintf(line, sizeof line, "its payload's CRC-32 is %08x, its build block says %08x", crc, l.launch.payload_crc);
        return std::string(line);
    }
    return std::nullopt;
}

// Mapped, not read: a launcher of gigabytes is listed and verified without holding it in memory.
// Only a regular file: a pipe or a device would be waited on for ever, a directory has no bytes.
std::unique_ptr<mapped_file> load_block_file(const arguments &a, const char *command) {
    if (a.positional.size() != 1) throw failure(exit_usage, std::string(command) + " wants one file (see --help)");
    fs::path path = platform::from_utf8(a.positional[0]);
    platform::file_info info = platform::inspect(path);
    // Other kinds go on to mapped_file, whose constructor throws a failure naming the file when it
    // cannot be read, so a path that leads nowhere needs no case of its own.
    if (info.kind == platform::file_info::directory || info.kind == platform::file_info::other) {
        throw failure(exit_bad_input, "'" + platform::display(path) + "' is not a file but " +
                                          (info.kind == platform::file_info::directory ? "a directory" : "a pipe, socket or device"));
    }
    return std::make_unique<mapped_file>(path);
}

// A failure while the block is read names the file it came from.
template <typename Action>
auto naming_file(const std::string &file, Action action) {
    try {
        // Works for actions with and without a result: command_list() passes one that returns
        // nothing, command_verify() one that returns a verify_result.
        return action();
    } catch (const failure &f) {
        // An interruption says nothing about the file, so it passes on with its own message.
        // Exceptions other than failure are not caught here and reach main() without the name.
        if (f.code() == exit_interrupted) throw;
        throw failure(f.code(), "'" + printable(file) + "': " + f.what());
    }
}

int command_list(const std::vector<std::string> &argv) {
    arguments a = parse(argv, 2, {}, {"help"});
    if (a.has("help")) return std::fputs(list_help, stdout), exit_ok;
    end_at_once_when_interrupted();  // it writes nothing, so nothing needs unwinding
    std::unique_ptr<mapped_file> file = load_block_file(a, "list");
    std::span<const unsigned char> data = file->bytes();
    std::span<const unsigned char> block = named_block(data, a.positional[0]);
    if (std::optional<launcher_contents> launcher = read_launcher(data)) {
        // A finished launcher: its form and settings before its records.
        const settings_texts &t = launcher->texts;
        bool console = launcher->subsystem == subsystem_console;
        std::printf("launcher:        %s (%s)\n", console ? "console" : "windowed",
                    console ? "a shell waits for it; the application shares its console"
                            : "for windowed applications; a shell does not wait for it");
        std::printf("target template: %s\n", printable(t[build_text_target_template]).c_str());
        std::printf("product:         %s\n", printable(t[build_text_product_name]).c_str());
        std::printf("company:         %s\n", printable(t[build_text_company_name]).c_str());
        std::printf("version:         %s (file %s, product %s)\n", printable(t[build_text_version]).c_str(),
                    printable(t[build_text_file_version]).c_str(), printable(t[build_text_product_version]).c_str());
        const launch_settings &l = launcher->launch;
        std::string splash = launcher->has_splash ? "yes, until the application signals" : "no";
        if (launcher->has_splash && (l.flags & launch_splash_until_window)) splash += " or shows a window";
        if (launcher->has_splash && l.splash_timeout_ms != 0) {
            splash += ", " + std::to_string(l.splash_timeout_ms / 1000) + " s at the most";
        }
        std::printf("splash:          %s\n", splash.c_str());
        std::printf("check:           %s\n", (l.flags & launch_quick_check) ? "quick (sizes and times against the record)"
                                                                            : "full (every checksum)");
        std::printf("after exit:      %s\n", (l.flags & launch_remove_after_exit) ? "the target directory is removed"
                                                                                  : "the target directory stays");
        std::printf("old versions:    %s\n", (l.flags & launch_remove_old_versions)
                                                  ? "removed by the starts of a newer version"
                                                  : "kept");
        std::printf("shared target:   %s\n", (l.flags & launch_accept_shared_target)
                                                  ? "accepted: runs from a target other accounts can change"
                                                  : "refused (only the user, SYSTEM and administrators may change it)");
        std::printf("failures:        %s\n", (l.flags & launch_no_error_box)
                                                  ? "written to the launcher's streams only"
                                                  : "written to the launcher's streams, or shown in a box when they lead nowhere");
        std::printf("execution level: %s\n",
                    !launcher->level                                              ? "none named (as the invoker)"
                    : *launcher->level == execution_level::as_invoker            ? "asInvoker (the rights of whoever starts it)"
                    : *launcher->level == execution_level::highest_available     ? "highestAvailable (an administrator is asked to elevate)"
                                                                                 : "requireAdministrator (Windows asks for administrator rights)");
        std::printf("unpack threads:  %s\n", l.unpack_threads == unpack_threads_auto
                                                  ? "auto (one per processor, 2 to 4)"
                                                  : l.unpack_threads == 1 ? "1 (files written by the decoding thread)"
                                                                          : std::to_string(l.unpack_threads).c_str());
        std::printf("arguments:       %s\n", t[build_text_fixed_arguments].empty()
                                                  ? "the user's only"
                                                  : (printable(t[build_text_fixed_arguments]) + ", then the user's").c_str());
        std::printf("payload:         %llu bytes %s, at offset %llu of the file\n",
                    static_cast<unsigned long long>(launcher->payload.size()),
                    launcher->placement == payload_placement::overlay ? "after the image" : "in the image",
                    static_cast<unsigned long long>(launcher->payload_offset));
        std::string digest;
        for (unsigned char byte : l.payload_digest) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", byte);
            digest += hex;
        }
        std::printf("payload SHA-256: %s\n", l.has_digest ? digest.c_str() : "none (a build block written before the digest)");
    }
    std::optional<std::string> settings_problem;
    if (std::optional<launcher_contents> launcher = read_launcher(data)) settings_problem = launcher_settings_problem(*launcher);
    std::size_t count = 0;
    std::uint64_t total = 0;
    verify_result result;
    {
        // Read as verify reads it, so that a listing never shows a block a launcher refuses as if it
        // were sound: the records up to the first problem are listed, then the problem is named.
        decode_progress_line progress("listing");
        result = naming_file(a.positional[0], [&] {
            return verify_block(block, progress.callback(), [&](const record &r) {
                progress.clear();
                std::printf("%12llu  %08x  %s\n", static_cast<unsigned long long>(r.size), r.checksum,
                            printable(r.name).c_str());
                ++count;
                total += r.size;
            });
        });
    }
    std::printf("%zu records, %llu bytes\n", count, static_cast<unsigned long long>(total));
    if (!result.problem) result.problem = settings_problem;
    if (!result.problem) result.problem = launcher_image_problem(data);
    if (result.problem) {
        std::fflush(stdout);
        throw failure(exit_verify_failed, "'" + printable(a.positional[0]) + "': " + *result.problem);
    }
    return exit_ok;
}

int command_verify(const std::vector<std::string> &argv) {
    arguments a = parse(argv, 2, {}, {"help"});
    if (a.has("help")) return std::fputs(verify_help, stdout), exit_ok;
    end_at_once_when_interrupted();  // it writes nothing, so nothing needs unwinding
    std::unique_ptr<mapped_file> file = load_block_file(a, "verify");
    std::span<const unsigned char> data = file->bytes();
    std::span<const unsigned char> block = named_block(data, a.positional[0]);
    verify_result result;
    {
        decode_progress_line progress("verifying");
        result = naming_file(a.positional[0], [&] { return verify_block(block, progress.callback()); });
    }
    // A damaged record is named first: it says more than the CRC-32 that it also changed.
    if (!result.problem) {
        if (std::optional<launcher_contents> launcher = read_launcher(data)) result.problem = launcher_settings_problem(*launcher);
    }
    if (!result.problem) result.problem = launcher_image_problem(data);
    if (result.problem) throw failure(exit_verify_failed, "'" + printable(a.positional[0]) + "': " + *result.problem);
    std::printf("%s\n", verified_summary(result).c_str());
    return exit_ok;
}

// "torvex help build" is "torvex build --help", as users of other tools type it.
int command_help(const std::vector<std::string> &argv) {
    if (argv.size() > 3) throw failure(exit_usage, "help wants one command (see 'torvex --help')");
    const std::string &command = argv[2];
    if (command == "pack") return std::fputs(pack_help, stdout), exit_ok;
    if (command == "build") return std::fputs((build_help + placeholder_help()).c_str(), stdout), exit_ok;
    if (command == "list") return std::fputs(list_help, stdout), exit_ok;
    if (command == "verify") return std::fputs(verify_help, stdout), exit_ok;
    if (command == "help") return std::fputs(main_help, stdout), exit_ok;
    throw failure(exit_usage, "no help for '" + printable(command) + "': the commands are build, pack, list and verify");
}

}  // namespace

int main(int argc, char **argv) {
    catch_interruptions();
    std::vector<std::string> args = platform::arguments(argc, argv);
    std::string command = args.size() > 1 ? args[1] : "";
    try {
        if (command == "pack") return command_pack(args);
        if (command == "build") return command_build(args);
        if (command == "list") return command_list(args);
        if (command == "verify") return command_verify(args);
        if (command == "help" && args.size() > 2) return command_help(args);
        if (command == "--help" || command == "-h" || command == "help") return std::fputs(main_help, stdout), exit_ok;
        if (command == "--version") return std::printf("torvex %s\n", TORVEX_VERSION), exit_ok;
        // A failure is one line; the help is one command away.
        if (command.empty()) throw failure(exit_usage, "no command given (see 'torvex --help')");
        throw failure(exit_usage, "unknown command '" + printable(command) + "' (see 'torvex --help')");
    } catch (const failure &f) {
        // Everything of the run has been removed on the way here.
        interruption_handled();
        std::fprintf(stderr, "torvex: %s\n", f.what());
        return f.code();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "torvex: %s\n", e.what());
        return exit_io;
    }
}
