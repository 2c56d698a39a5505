#include "build.h"

#include "../format/onefile_format.h"
#include "errors.h"
#include "build_block.h"
#include "files.h"
#include "launcher_image.h"
#include "pe_image.h"
#include "names.h"
#include "payload_format.h"
#include "platform.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace torvex {

namespace {
bool known_placeholder(const std::string &name) {
    return find_template_placeholder(name.data(), name.size()) != placeholder_count;
}

struct kit {
    fs::path windowed, console, manifest, default_icon;
};

// The launcher image and the files that go into its resources, found relative to torvex itself (or
// under TORVEX_KIT), so an installed tree works wherever it is put.
kit find_kit() {
    fs::path prefix;
    if (const char *forced = std::getenv("TORVEX_KIT")) {
        prefix = platform::from_utf8(forced);
    } else {
        prefix = platform::self_directory().parent_path();
    }
    kit k{prefix / "lib" / "torvex" / "launcher.exe", prefix / "lib" / "torvex" / "launcher-console.exe",
          prefix / "share" / "torvex" / "manifest.xml", prefix / "share" / "torvex" / "default.ico"};
    for (const fs::path &needed : {k.windowed, k.console, k.manifest, k.default_icon}) {
        if (!fs::exists(needed)) {
            throw failure(exit_kit, "the launcher kit is incomplete: '" + platform::display(needed) + "' is missing");
        }
    }
    return k;
}

class temporary_directory {
public:
    temporary_directory() {
        try {
            path_ = platform::make_temporary_directory();
        } catch (const std::runtime_error &) {
            throw failure(exit_io, "cannot create a temporary directory");
        }
    }
    ~temporary_directory() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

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
        {u"FileDescription", settings_text(o.product, "product name")},
        {u"FileVersion", settings_text(o.file_version, "file version")},
        {u"InternalName", settings_text(platform::utf8(o.output.stem()), "output name")},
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

// The start of the program the launcher will start: enough for its PE headers.
std::vector<unsigned char> main_program_head(const build_options &o) {
    constexpr std::size_t head_size = 64 * 1024;
    if (o.payload_block) {
        auto first = first_record_head(read_file(*o.payload_block), head_size);
        return first ? first->second : std::vector<unsigned char>();
    }
    std::string relative = o.pack.main;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    std::ifstream in(o.pack.app_dir / platform::from_utf8(relative), std::ios::binary);
    std::vector<unsigned char> head(head_size);
    in.read(reinterpret_cast<char *>(head.data()), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return head;
}

// A console program gets the console launcher, so that a shell waits for it and it shares the
// console; anything else gets the windowed one.
build_report choose_form(const build_options &o) {
    build_report report;
    if (o.form) {
        report.form = *o.form;
        return report;
    }
    std::optional<std::uint16_t> subsystem = pe_subsystem(main_program_head(o));
    if (!subsystem) {
        report.note = "the main program is not a Windows executable: building the windowed launcher "
                      "(--subsystem console to change that)";
    } else if (*subsystem == subsystem_console) {
        report.form = launcher_form::console;
    } else if (*subsystem != subsystem_windows) {
        report.note = "the main program's subsystem is " + std::to_string(*subsystem) +
                      ", neither windowed nor console: building the windowed launcher";
    }
    return report;
}
}  // namespace

const char *form_name(launcher_form form) { return form == launcher_form::console ? "console" : "windowed"; }

std::optional<std::string> template_problem(const std::string &text) {
    if (text.empty()) return "the template is empty";
    bool inside = false;
    std::string name;
    for (char c : text) {
        if (c == '{') {
            if (inside) return "a \"{\" inside a placeholder";
            inside = true;
            name.clear();
        } else if (c == '}') {
            if (!inside) return "a \"}\" outside a placeholder";
            if (!known_placeholder(name)) return "unknown placeholder {" + name + "}";
            inside = false;
        } else if (inside) {
            name.push_back(c);
        }
    }
    if (inside) return "a placeholder without its closing \"}\"";
    return std::nullopt;
}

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

build_report build_launcher(build_options o) {
    if (auto problem = template_problem(o.target_template); problem && !o.unchecked) {
        throw failure(exit_usage, "bad --target-template '" + o.target_template + "': " + *problem);
    }
    if (o.product.empty()) o.product = platform::utf8(o.output.stem());
    if (o.file_version.empty()) o.file_version = padded_version(o.version);
    if (o.product_version.empty()) o.product_version = padded_version(o.version);

    kit k = find_kit();
    std::array<std::u16string, 6> texts = {
        settings_text(o.target_template, "target template"), settings_text(o.company, "company name"),
        settings_text(o.product, "product name"),            settings_text(o.version, "version"),
        settings_text(o.file_version, "file version"),       settings_text(o.product_version, "product version")};
    std::vector<resource_entry> resources = launcher_resources(o, k);
    build_report report = choose_form(o);

    temporary_directory work;
    fs::path block;
    if (o.payload_block) {
        block = *o.payload_block;
        std::error_code ec;
        if (!fs::is_regular_file(block, ec)) {
            throw failure(exit_bad_input, "the payload block '" + platform::display(block) + "' is not a file");
        }
        if (!o.unchecked) inspect_block(read_file(block));  // refuses anything that is not a block, before the launcher would
    } else {
        block = work.path() / "payload.bin";
        pack_app(o.pack, block);
    }
    std::vector<unsigned char> front = build_block_front(texts, fs::file_size(block));

    output_file out(o.output);
    write_launcher_image(report.form == launcher_form::console ? k.console : k.windowed, resources, front, block, out);
    out.commit();
    return report;
}

}  // namespace torvex
