/*
 * Gives the unit tests their file, folder and environment helpers on Windows. A scratch directory
 * and an environment override act in their constructors and undo it in their destructors, so a
 * test that leaves early through an ASSERT still cleans up. File content passes through as raw
 * bytes. The death-test helpers share one fixed path: the dying child sends its standard output
 * there, and the parent reads it once the child has ended.
 */
#include "test_support.h"

#include <shlobj.h>

#include <vector>

namespace {
// Works from the inside out, because RemoveDirectoryW takes only an empty folder. Failures are
// ignored, so an entry that cannot be deleted leaves its parents standing too.
void remove_tree(const std::wstring &path) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            std::wstring child = path + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                remove_tree(child);
            } else {
                // DeleteFileW refuses a read-only file, so the attributes are reset first.
                SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(child.c_str());
            }
        } while (FindNextFileW(search, &found));
        // An open search keeps a handle on the folder, so it is closed before the removal below.
        FindClose(search);
    }
    RemoveDirectoryW(path.c_str());
}
}  // namespace

void remove_directory_tree(const std::wstring &path) { remove_tree(path); }

scratch_directory::scratch_directory() {
    static unsigned counter = 0;
    // The process id and the counter keep names apart: the second directory of process 812 ends in
    // "torvex-unit-812-2".
    path_ = temp_directory_without_separator() + L"\\torvex-unit-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(++counter);
    // An earlier process with the same id may have left this name behind; its files must not show
    // up in the new test.
    remove_tree(path_);
    CreateDirectoryW(path_.c_str(), NULL);
}

scratch_directory::~scratch_directory() { remove_tree(path_); }

void write_file(const std::wstring &path, const std::string &content) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    if (!content.empty()) WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, NULL);
    CloseHandle(file);
}

std::string read_file(const std::wstring &path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return "<missing>";
    std::string content;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, NULL) && got > 0) content.append(buffer, got);
    CloseHandle(file);
    return content;
}

bool file_exists(const std::wstring &path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool directory_exists(const std::wstring &path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

environment_override::environment_override(const wchar_t *name, const wchar_t *value) : name_(name) {
    std::vector<wchar_t> buffer(32768);
    DWORD n = GetEnvironmentVariableW(name, buffer.data(), 32768);
    had_value_ = n != 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    old_value_.assign(buffer.data(), n);
    SetEnvironmentVariableW(name, value);
}

environment_override::~environment_override() {
    // NULL deletes the variable, so one that was absent does not come back as an empty one.
    SetEnvironmentVariableW(name_.c_str(), had_value_ ? old_value_.c_str() : NULL);
}

std::wstring temp_directory_without_separator() {
    wchar_t buffer[MAX_PATH + 1];
    std::wstring dir(buffer, GetTempPathW(MAX_PATH + 1, buffer));
    while (!dir.empty() && dir.back() == L'\\') dir.pop_back();
    return dir;
}

std::wstring known_folder(int csidl) {
    wchar_t buffer[MAX_PATH];
    if (SHGetFolderPathW(NULL, csidl, NULL, 0, buffer) != S_OK) return L"<unavailable>";
    std::wstring dir = buffer;
    while (!dir.empty() && dir.back() == L'\\') dir.pop_back();
    return dir;
}

std::wstring to_wide(const std::string &text) { return std::wstring(text.begin(), text.end()); }

std::wstring death_stdout_path() { return temp_directory_without_separator() + L"\\torvex-unit-death-stdout.txt"; }

void send_stdout_to(const std::wstring &path) {
    fflush(stdout);
    _wfreopen(path.c_str(), L"w", stdout);
}

std::string death_stdout_text() {
    std::string text = read_file(death_stdout_path());
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Text mode wrote each "\n" as "\r\n"; only a "\r" directly before "\n" is dropped, a lone
        // one stays.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out.push_back(text[i]);
    }
    return out;
}
