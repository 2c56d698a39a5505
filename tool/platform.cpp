/*
 * Gives the rest of the tool one set of functions for paths, file facts, the command line and
 * temporary directories on Windows and POSIX systems. The UTF-8 path conversions are shared; the
 * remaining functions are written once for each side of the #ifdef with the same signatures, so a
 * change in what one returns needs its match in the other.
 */
#include "platform.h"

#include "names.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace torvex::platform {

std::string utf8(const fs::path &path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string display(const fs::path &path) { return printable(utf8(path)); }

// The char8_t string makes fs::path read the text as UTF-8; a plain std::string would be taken in
// the active code page on Windows.
fs::path from_utf8(const std::string &text) { return fs::path(std::u8string(text.begin(), text.end())); }

#ifdef _WIN32

file_info inspect(const fs::path &path) {
    file_info info;
    // Access 0 asks for metadata only, and full sharing avoids conflicts with other users of the
    // file. Directories can be opened only with FILE_FLAG_BACKUP_SEMANTICS.
    HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (file == INVALID_HANDLE_VALUE) return info;
    BY_HANDLE_FILE_INFORMATION data;
    if (GetFileInformationByHandle(file, &data)) {
        info.kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? file_info::directory : file_info::regular;
        info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        // Volume and file index together name the file itself, so two hard links to it get the
        // same identity.
        info.identity = {data.dwVolumeSerialNumber,
                         (static_cast<std::uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow};
    }
    CloseHandle(file);
    return info;
}

bool is_link(const fs::path &path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing path would
    // pass as a link. Junctions count too, being reparse points.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::optional<std::u16string> utf16_file_name(const fs::path &path) {
    std::wstring wide = path.filename().wstring();
    std::u16string name(wide.begin(), wide.end());
    for (std::size_t i = 0; i < name.size(); ++i) {
        char16_t c = name[i];
        // A high surrogate followed by a low one, such as D83D DE00, is skipped as a pair; a
        // surrogate on its own makes the name invalid UTF-16.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            return std::nullopt;
        }
    }
    return name;
}

// The narrow argv can lose characters outside the code page, so the arguments are parsed again
// from the wide command line.
std::vector<std::string> arguments(int, char **) {
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(utf8(fs::path(wide[i])));
    LocalFree(wide);
    return out;
}

bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

fs::path self_directory() {
    wchar_t module[32768];
    GetModuleFileNameW(NULL, module, 32768);
    return fs::path(module).parent_path();
}

fs::path make_temporary_directory() {
    for (unsigned attempt = 0;; ++attempt) {
        auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
        fs::path candidate = fs::temp_directory_path() /
                             ("torvex-build-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(ticks + attempt));
        std::error_code ec;
        // create_directory returns false for an existing directory too, so a taken name leads to
        // another try with a new number.
        if (fs::create_directory(candidate, ec)) return candidate;
        if (attempt > 100) throw std::runtime_error("cannot create a temporary directory");
    }
}

#else

file_info inspect(const fs::path &path) {
    file_info info;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return info;
    // stat follows links, so a link reports its target's kind; devices and pipes become `other`.
    info.kind = S_ISDIR(st.st_mode) ? file_info::directory : S_ISREG(st.st_mode) ? file_info::regular : file_info::other;
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return info;
}

bool is_link(const fs::path &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::optional<std::u16string> utf16_file_name(const fs::path &path) { return utf8_to_utf16(path.filename().string()); }

std::vector<std::string> arguments(int argc, char **argv) { return std::vector<std::string>(argv, argv + argc); }

bool stderr_is_terminal() { return isatty(STDERR_FILENO) != 0; }

fs::path self_directory() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // An empty path tells the caller that the link could not be read.
    return ec ? fs::path() : self.parent_path();
}

fs::path make_temporary_directory() {
    std::string pattern = (fs::temp_directory_path() / "torvex-build-XXXXXX").string();
    // mkdtemp creates the directory and replaces the X's in place, so `pattern` then holds the
    // real name.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary directory");
    return pattern;
}

#endif

}  // namespace torvex::platform
