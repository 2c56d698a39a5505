#include "build.h"

#include "errors.h"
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
const std::array<const char *, 15> placeholders = {"TEMP", "PROGRAM", "PROGRAM_BASE", "PROGRAM_DIR", "PID",
                                                   "HOME", "CACHE_DIR", "COMPANY", "PRODUCT", "VERSION",
                                                   "FILE_VERSION", "PRODUCT_VERSION", "RANDOM", "TIME_US", "TIME"};

bool known_placeholder(const std::string &name) {
    for (const char *candidate : placeholders) {
        std::string upper;
        for (char c : name) upper.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c);
        if (upper == candidate) return true;
    }
    return false;
}

struct kit {
    fs::path lib, share;
};

kit find_kit() {
    fs::path prefix;
    if (const char *forced = std::getenv("TORVEX_KIT")) {
        prefix = platform::from_utf8(forced);
    } else {
        prefix = platform::self_directory().parent_path();
    }
    kit k{prefix / "lib" / "torvex", prefix / "share" / "torvex"};
    for (const fs::path &needed : {k.lib / "liblauncher.a", k.lib / "libzstd.a", k.share / "manifest.xml",
                                   k.share / "default.ico"}) {
        if (!fs::exists(needed)) {
            throw failure(exit_toolchain, "the launcher kit is incomplete: '" + platform::display(needed) + "' is missing");
        }
    }
    return k;
}

std::string find_program(const std::vector<std::string> &names) {
    for (const std::string &name : names) {
        if (auto found = platform::find_program(name)) return *found;
    }
    throw failure(exit_toolchain, "cannot find " + names.front() +
                                      " on PATH: the MinGW-w64 cross toolchain is needed (Debian: g++-mingw-w64-x86-64)");
}

void run(const std::vector<std::string> &command, const std::string &what) {
    int code = platform::run(command);
    if (code < 0) throw failure(exit_toolchain, "cannot start " + command.front());
    if (code != 0) throw failure(exit_toolchain, what + " failed (" + command.front() + ")");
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

void write_text(const fs::path &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw failure(exit_io, "cannot write '" + platform::display(path) + "'");
}

std::u16string settings_text(const std::string &value, const char *what) {
    auto wide = utf8_to_utf16(value);
    if (!wide) throw failure(exit_usage, std::string("the ") + what + " is not valid UTF-8");
    if (wide->find(u'\0') != std::u16string::npos) throw failure(exit_usage, std::string("the ") + what + " holds a NUL");
    return *wide;
}

std::string wide_constant(const char *symbol, const std::u16string &value) {
    std::ostringstream out;
    out << "    .p2align 1\n    .globl " << symbol << "\n" << symbol << ":\n    .short ";
    for (char16_t unit : value) out << static_cast<unsigned>(unit) << ", ";
    out << "0\n";
    return out.str();
}

std::string assembler_string(const fs::path &path) {
    std::string out = "\"";
    for (char c : platform::display(path)) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// A wide string literal of the resource compiler. Text beyond printable ASCII is written as \x escapes
// of its UTF-16 units: the compiler would otherwise read UTF-8 bytes as one character each.
std::string rc_string(const std::string &value) {
    std::u16string units = settings_text(value, "version text");
    bool plain = std::all_of(units.begin(), units.end(), [](char16_t c) { return c >= 0x20 && c < 0x7F; });
    std::string out = "L\"";
    for (char16_t c : units) {
        if (!plain) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%04x", static_cast<unsigned>(c));
            out += escaped;
        } else if (c == u'"') {
            out += "\"\"";
        } else if (c == u'\\') {
            out += "\\\\";
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

std::string version_numbers(const std::string &version) {
    std::array<unsigned long, 4> parts{0, 0, 0, 0};
    std::stringstream in(version);
    std::string part;
    for (std::size_t i = 0; i < 4 && std::getline(in, part, '.'); ++i) {
        std::size_t digits = 0;
        while (digits < part.size() && digits < 5 && part[digits] >= '0' && part[digits] <= '9') ++digits;
        parts[i] = digits == 0 ? 0 : std::min(65535ul, std::stoul(part.substr(0, digits)));
    }
    return std::to_string(parts[0]) + "," + std::to_string(parts[1]) + "," + std::to_string(parts[2]) + "," +
           std::to_string(parts[3]);
}

std::string resource_script(const build_options &o, const fs::path &dir, bool with_splash) {
    std::string exe_name = platform::display(o.output.filename());
    std::ostringstream rc;
    rc << "1 24 " << assembler_string(dir / "manifest.xml") << "\n";
    rc << "1 ICON " << assembler_string(dir / "icon.ico") << "\n";
    if (with_splash) rc << "28 RCDATA " << assembler_string(dir / "splash.png") << "\n";
    rc << "1 VERSIONINFO\n"
       << "FILEVERSION " << version_numbers(o.file_version) << "\n"
       << "PRODUCTVERSION " << version_numbers(o.product_version) << "\n"
       << "FILEFLAGSMASK 0x3f\nFILEFLAGS 0x0\nFILEOS 0x40004\nFILETYPE 0x1\nFILESUBTYPE 0x0\n"
       << "BEGIN\n  BLOCK \"StringFileInfo\"\n  BEGIN\n    BLOCK \"040904b0\"\n    BEGIN\n"
       << "      VALUE \"CompanyName\", " << rc_string(o.company) << "\n"
       << "      VALUE \"FileDescription\", " << rc_string(o.product) << "\n"
       << "      VALUE \"FileVersion\", " << rc_string(o.file_version) << "\n"
       << "      VALUE \"InternalName\", " << rc_string(platform::display(o.output.stem())) << "\n"
       << "      VALUE \"OriginalFilename\", " << rc_string(exe_name) << "\n"
       << "      VALUE \"ProductName\", " << rc_string(o.product) << "\n"
       << "      VALUE \"ProductVersion\", " << rc_string(o.product_version) << "\n"
       << "    END\n  END\n  BLOCK \"VarFileInfo\"\n  BEGIN\n    VALUE \"Translation\", 0x409, 1200\n  END\nEND\n";
    return rc.str();
}

// Refuses an image the launcher would silently not show, or a resource compiler would choke on.
void check_signature(const fs::path &file, const std::string &signature, const char *what, const char *kind) {
    std::ifstream in(file, std::ios::binary);
    std::string head(signature.size(), '\0');
    if (!in.read(head.data(), static_cast<std::streamsize>(head.size())) || head != signature) {
        throw failure(exit_bad_input, std::string("the ") + what + " '" + platform::display(file) + "' is not " + kind);
    }
}

void copy_input(const fs::path &from, const fs::path &to, const char *what) {
    std::error_code ec;
    if (!fs::is_regular_file(from, ec)) throw failure(exit_bad_input, std::string("the ") + what + " '" + platform::display(from) + "' is not a file");
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) throw failure(exit_io, "cannot read '" + platform::display(from) + "': " + ec.message());
}
}  // namespace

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

void build_launcher(build_options o) {
    if (auto problem = template_problem(o.target_template); problem && !o.unchecked) {
        throw failure(exit_usage, "bad --target-template '" + o.target_template + "': " + *problem);
    }
    if (o.product.empty()) o.product = platform::display(o.output.stem());
    if (o.file_version.empty()) o.file_version = padded_version(o.version);
    if (o.product_version.empty()) o.product_version = padded_version(o.version);

    kit k = find_kit();
    std::string prefix = std::getenv("TORVEX_CROSS_PREFIX") ? std::getenv("TORVEX_CROSS_PREFIX") : "x86_64-w64-mingw32-";
    std::string cxx = find_program({prefix + "g++-posix", prefix + "g++"});
    std::string cc = find_program({prefix + "gcc-posix", prefix + "gcc"});
    std::string windres = find_program({prefix + "windres"});

    temporary_directory work;
    const fs::path &dir = work.path();
    fs::path block = dir / "payload.bin";
    if (o.payload_block) {
        copy_input(*o.payload_block, block, "payload block");
        if (!o.unchecked) {
            std::vector<unsigned char> data = read_file(block);
            inspect_block(data);  // refuses anything that is not a block, before the launcher would
        }
    } else {
        pack_app(o.pack, block);
    }
    std::uintmax_t block_size = fs::file_size(block);

    std::ostringstream data;
    data << "    .section .rdata,\"dr\"\n    .p2align 4\n    .globl torvex_payload_block\ntorvex_payload_block:\n"
         << "    .incbin " << assembler_string(block) << "\n"
         << "    .p2align 3\n    .globl torvex_payload_block_size\ntorvex_payload_block_size:\n    .quad " << block_size
         << "\n"
         << wide_constant("torvex_target_template", settings_text(o.target_template, "target template"))
         << wide_constant("torvex_company_name", settings_text(o.company, "company name"))
         << wide_constant("torvex_product_name", settings_text(o.product, "product name"))
         << wide_constant("torvex_version", settings_text(o.version, "version"))
         << wide_constant("torvex_file_version", settings_text(o.file_version, "file version"))
         << wide_constant("torvex_product_version", settings_text(o.product_version, "product version"));
    write_text(dir / "launcher_data.s", data.str());

    fs::copy_file(k.share / "manifest.xml", dir / "manifest.xml");
    copy_input(o.icon ? *o.icon : k.share / "default.ico", dir / "icon.ico", "icon");
    if (o.splash) copy_input(*o.splash, dir / "splash.png", "splash image");
    if (!o.unchecked) {
        // The user's own files are named, not the copies.
        if (o.icon) check_signature(*o.icon, std::string("\0\0\1\0", 4), "icon", "an ICO icon");
        if (o.splash) check_signature(*o.splash, "\x89PNG\r\n\x1a\n", "splash image", "a PNG image");
    }
    write_text(dir / "resources.rc", resource_script(o, dir, o.splash.has_value()));

    run({cc, "-c", platform::display(dir / "launcher_data.s"), "-o", platform::display(dir / "launcher_data.o")}, "assembling the payload");
    run({windres, "-c", "65001", "-O", "coff", "-i", platform::display(dir / "resources.rc"), "-o",
         platform::display(dir / "resources.o")},
        "compiling the resources");
    fs::path linked = dir / "launcher.exe";
    run({cxx, "-o", platform::display(linked), platform::display(dir / "launcher_data.o"),
         platform::display(dir / "resources.o"), "-L" + platform::display(k.lib), "-Wl,--undefined=wWinMain", "-llauncher", "-lzstd", "-lz", "-mwindows", "-municode", "-static", "-s",
         // Sections at page boundaries in the file let the payload be mapped straight from the image;
         // with the usual 512-byte file alignment Wine copies every section into private memory.
         "-Wl,--file-alignment,4096", "-Wl,--section-alignment,4096", "-lole32",
         "-lwindowscodecs", "-lshlwapi", "-lshell32", "-luuid", "-lgdi32", "-luser32"},
        "linking the launcher");
    std::error_code ec;
    fs::copy_file(linked, o.output, fs::copy_options::overwrite_existing, ec);
    if (ec) throw failure(exit_io, "cannot write '" + platform::display(o.output) + "': " + ec.message());
}

}  // namespace torvex
