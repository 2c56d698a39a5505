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
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
extern char **environ;
#endif

namespace fs = std::filesystem;

namespace torvex::platform {

std::string display(const fs::path &path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path from_utf8(const std::string &text) { return fs::path(std::u8string(text.begin(), text.end())); }

#ifdef _WIN32

file_info inspect(const fs::path &path) {
    file_info info;
    HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (file == INVALID_HANDLE_VALUE) return info;
    BY_HANDLE_FILE_INFORMATION data;
    if (GetFileInformationByHandle(file, &data)) {
        info.kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? file_info::directory : file_info::regular;
        info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        info.identity = {data.dwVolumeSerialNumber,
                         (static_cast<std::uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow};
    }
    CloseHandle(file);
    return info;
}

std::optional<std::u16string> utf16_file_name(const fs::path &path) {
    std::wstring wide = path.filename().wstring();
    std::u16string name(wide.begin(), wide.end());
    for (std::size_t i = 0; i < name.size(); ++i) {
        char16_t c = name[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            return std::nullopt;
        }
    }
    return name;
}

std::vector<std::string> arguments(int, char **) {
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(display(fs::path(wide[i])));
    LocalFree(wide);
    return out;
}

bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

fs::path self_directory() {
    wchar_t module[32768];
    GetModuleFileNameW(NULL, module, 32768);
    return fs::path(module).parent_path();
}

std::optional<std::string> find_program(const std::string &name) {
    const wchar_t *found = NULL;
    wchar_t buffer[32768];
    std::wstring wide = from_utf8(name + ".exe").wstring();
    if (SearchPathW(NULL, wide.c_str(), NULL, 32768, buffer, NULL) == 0) return std::nullopt;
    found = buffer;
    return display(fs::path(found));
}

namespace {
void append_quoted(std::wstring &line, const std::wstring &argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        line += c;
        backslashes = 0;
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
}
}  // namespace

int run(const std::vector<std::string> &command) {
    std::wstring line;
    for (const std::string &arg : command) {
        if (!line.empty()) line += L' ';
        append_quoted(line, from_utf8(arg).wstring());
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    std::wstring program = from_utf8(command.front()).wstring();
    if (!CreateProcessW(program.c_str(), &line[0], NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process)) return -1;
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}

fs::path make_temporary_directory() {
    for (unsigned attempt = 0;; ++attempt) {
        auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
        fs::path candidate = fs::temp_directory_path() /
                             ("torvex-build-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(ticks + attempt));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) return candidate;
        if (attempt > 100) throw std::runtime_error("cannot create a temporary directory");
    }
}

#else

file_info inspect(const fs::path &path) {
    file_info info;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return info;
    info.kind = S_ISDIR(st.st_mode) ? file_info::directory : S_ISREG(st.st_mode) ? file_info::regular : file_info::other;
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return info;
}

std::optional<std::u16string> utf16_file_name(const fs::path &path) { return utf8_to_utf16(path.filename().string()); }

std::vector<std::string> arguments(int argc, char **argv) { return std::vector<std::string>(argv, argv + argc); }

bool stderr_is_terminal() { return isatty(STDERR_FILENO) != 0; }

fs::path self_directory() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self.parent_path();
}

std::optional<std::string> find_program(const std::string &name) {
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
}

int run(const std::vector<std::string> &command) {
    std::vector<char *> argv;
    for (const std::string &arg : command) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

fs::path make_temporary_directory() {
    std::string pattern = (fs::temp_directory_path() / "torvex-build-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary directory");
    return pattern;
}

#endif

}  // namespace torvex::platform
