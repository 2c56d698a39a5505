// Building a launcher: the kit's launcher image finished with the build-time settings, the payload block and
// the resources (icon, version texts, manifest, optional splash): one Windows executable.
#pragma once

#include "build_block.h"
#include "manifest.h"
#include "pack.h"
#include "payload_format.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace torvex {

// The two forms of the launcher: the same start-up, for a windowed or for a console application.
enum class launcher_form { windowed, console };
const char *form_name(launcher_form form);  // "windowed", "console"

struct build_options {
    std::optional<std::filesystem::path> payload_block;  // either this ...
    pack_options pack;                                    // ... or pack.app_dir and pack.main
    std::filesystem::path output;
    std::string target_template = "{CACHE_DIR}\\{PRODUCT}\\{VERSION}";
    std::string company;
    std::string product;
    std::string version = "1.0.0";
    std::string file_version;     // default: the version padded to four numbers
    std::string product_version;  // likewise
    std::optional<std::filesystem::path> splash;
    std::optional<std::filesystem::path> icon;
    // Embed the template and the block even when they would fail at run time, to see how a launcher
    // copes with damaged input.
    bool unchecked = false;
    // The launcher's form; by default the form of the main program (its PE subsystem).
    std::optional<launcher_form> form;
    std::string file_description;  // default: the product name
    std::string copyright;
    // How a start checks the files already unpacked: every checksum (full), or the record of the
    // last complete unpacking against each file's size and time (quick).
    bool quick_check = false;
    // The splash also goes down when the application shows a window, and at the latest after this
    // many milliseconds (0: no time-out).
    bool splash_until_window = false;
    std::uint32_t splash_timeout_ms = 0;
    // Remove the target directory when the application has ended.
    bool remove_after_exit = false;
    // The first start of a new version removes the other versions of the product beside it.
    bool remove_old_versions = false;
    // Run from a target that other accounts can change, instead of refusing it.
    bool accept_shared_target = false;
    bool no_error_box = false;
    // Threads that write files while unpacking: 0 lets the launcher choose, 1 is the decoding thread alone.
    std::uint32_t unpack_threads = 0;
    // Arguments placed before the user's: a command-line fragment with placeholders, {TARGET_DIR} too.
    std::string fixed_arguments;
    // Where the payload goes; by default into the image unless that would pass image_payload_limit.
    std::optional<payload_placement> placement;
    // The rights the launcher's manifest asks for; by default those the main program's manifest asks for.
    std::optional<execution_level> level;
};

struct build_report {
    launcher_form form = launcher_form::windowed;
    payload_placement placement = payload_placement::image;
    execution_level level = execution_level::as_invoker;
    std::vector<std::string> notes;  // lines for the user: the choice of form, what the payload leaves out
};

// Why the launcher could not expand this template, or nothing when it can.
std::optional<std::string> template_problem(const std::string &text);
// The same for --args, where {TARGET_DIR} is known as well.
std::optional<std::string> fixed_arguments_problem(const std::string &text);

// "1.3.0" gives "1.3.0.0"; text that is not one to four numbers stays as it is.
std::string padded_version(const std::string &version);

// The four numbers of a version resource when `text` is exactly one to four numbers of 0 to 65535
// ("1.3", "1.3.0.7"), or nothing.
std::optional<std::array<std::uint16_t, 4>> exact_version_numbers(const std::string &text);

// The file or product version made from --version: the version padded when it is one to four numbers;
// else the numbers at its start ("v1.2" and "2.0-beta.1" give "1.2.0.0" and "2.0.0.0") with a note
// that says both texts. Throws failure(exit_usage) when it starts with no number or holds one the
// resource cannot (over 65535), naming the options that would choose (`names`).
struct resource_version {
    std::string text;
    std::optional<std::string> note;
};
resource_version resource_version_of(const std::string &version, const char *names);

// Checks a block given with --payload-block as the launcher will unpack it: decoded to its end within
// the launcher's window, every record whole and named as the launcher accepts, every checksum right,
// the fill and count as the format has them, names that fit the target template and none that the
// build's options keep for themselves. Throws failure(exit_bad_input) naming the block and the first
// problem; `progress` sees the decoding.
void check_payload_block(const build_options &options, std::span<const unsigned char> block,
                         const progress_callback &progress = {});

build_report build_launcher(build_options options);

}  // namespace torvex
