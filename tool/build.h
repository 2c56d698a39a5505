// Building a launcher: the kit's launcher image finished with the build-time settings, the payload block and
// the resources (icon, version texts, manifest, optional splash): one Windows executable.
#pragma once

#include "pack.h"

#include <filesystem>
#include <optional>
#include <string>

namespace torvex {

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
};

// Why the launcher could not expand this template, or nothing when it can.
std::optional<std::string> template_problem(const std::string &text);

// "1.3.0" gives "1.3.0.0"; text that is not one to four numbers stays as it is.
std::string padded_version(const std::string &version);

void build_launcher(build_options options);

}  // namespace torvex
