// The probe: a small Windows console program that stands first in test payloads. It reports what it
// received (arguments as the shell's splitter and as its C runtime split them, the TORVEX_* variables, current directory,
// standard handles) as one JSON object, and on request behaves like an application would:
//   PROBE_REPORT=path          write the report there instead of standard output
//   PROBE_STDERR=text          write text (and a line feed) to standard error
//   PROBE_MARK=path            create this file once running
//   PROBE_DELETE_FEEDBACK=ms   delete the splash feedback file after ms milliseconds, then report how
//                              long the splash window took to go
//   PROBE_SPLASH_CHECK_MS=ms   report whether the splash window is still there ms milliseconds later
//   PROBE_REPLACE_FEEDBACK=1   put a file of its own (text "the application's") in the feedback file's
//                              place, by renaming it over the launcher's
// The report gives "feedback_size", the feedback file's size as the probe started (-1: no such file).
//   PROBE_IGNORE_CTRL_C=1      claim console control events, so only termination ends it
//   PROBE_CTRL_C_EXIT_MS=ms    on a console control event, end by itself ms milliseconds later
//                              (creating PROBE_MARK.done right before it exits)
//   PROBE_SLEEP_MS=ms          stay alive this long before exiting
//   PROBE_VERIFY=path          check the files a manifest lists ("crc32-hex size relative-path" lines,
//                              relative to the probe's directory) and report "verify": "ok" or the first
//                              file that is missing or differs
//   PROBE_RESOURCES_OF=path    report what Windows itself reads from that executable: its version
//                              texts and numbers (the version library) and its icons (the shell)
//   PROBE_READ_STDIN=1         read standard input to its end and report it as "stdin_text"
//   PROBE_EXIT_CODE=n          exit with n (decimal or 0x hex, all 32 bits)
// The report also lists "console_processes", the processes attached to the probe's console.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <vector>

#include <stdio.h>
#include <stdlib.h>
#include <string>

namespace {
std::string json_string(const wchar_t *text) {
    std::string out = "\"";
    for (const wchar_t *p = text; *p != L'\0'; ++p) {
        wchar_t c = *p;
        if (c == L'"' || c == L'\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        }
    }
    return out + "\"";
}

std::wstring env(const wchar_t *name) {
    wchar_t buffer[32768];
    DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
    return (n == 0 || n >= 32768) ? std::wstring() : std::wstring(buffer, n);
}

bool has_env(const wchar_t *name) { return GetEnvironmentVariableW(name, NULL, 0) != 0; }

unsigned long env_number(const wchar_t *name, unsigned long fallback) {
    std::wstring text = env(name);
    return text.empty() ? fallback : wcstoul(text.c_str(), NULL, 0);
}

const char *handle_kind(DWORD which) {
    HANDLE h = GetStdHandle(which);
    if (h == NULL || h == INVALID_HANDLE_VALUE) return "none";
    switch (GetFileType(h)) {
        case FILE_TYPE_DISK: return "disk";
        case FILE_TYPE_CHAR: return "char";
        case FILE_TYPE_PIPE: return "pipe";
        default: return "unknown";
    }
}

BOOL WINAPI claim_event(DWORD) { return TRUE; }

HANDLE control_event_seen;
BOOL WINAPI note_event(DWORD) {
    SetEvent(control_event_seen);
    return TRUE;
}

void touch(const std::wstring &path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

// The file the launcher names, else where launchers always made it (%TEMP%).
std::wstring feedback_path() {
    std::wstring named = env(L"TORVEX_ONEFILE_SPLASH_FEEDBACK");
    if (!named.empty()) return named;
    wchar_t temp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    std::wstring dir(temp, n);
    while (!dir.empty() && dir.back() == L'\\') dir.pop_back();
    return dir + L"\\onefile_" + env(L"TORVEX_ONEFILE_PARENT") + L"_splash_feedback.tmp";
}
// CRC-32 of a file, computed here independently of the launcher's own code; ~0 when unreadable.
unsigned long file_crc(const std::wstring &path, unsigned long long *size) {
    static unsigned long table[256];
    if (table[1] == 0) {
        for (unsigned long n = 0; n < 256; ++n) {
            unsigned long c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320UL ^ (c >> 1) : c >> 1;
            table[n] = c;
        }
    }
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return ~0UL;
    static unsigned char buffer[1 << 16];
    DWORD got = 0;
    unsigned long crc = 0xFFFFFFFFUL;
    *size = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, NULL) && got > 0) {
        for (DWORD i = 0; i < got; ++i) crc = table[(crc ^ buffer[i]) & 0xFF] ^ (crc >> 8);
        *size += got;
    }
    CloseHandle(file);
    return crc ^ 0xFFFFFFFFUL;
}

std::string verify_manifest(const std::wstring &manifest) {
    HANDLE file = CreateFileW(manifest.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return "no manifest";
    std::string text;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, NULL) && got > 0) text.append(chunk, got);
    CloseHandle(file);
    wchar_t module[MAX_PATH];
    GetModuleFileNameW(NULL, module, MAX_PATH);
    std::wstring dir = module;
    dir = dir.substr(0, dir.rfind(L'\\'));
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        unsigned long expected_crc = strtoul(line.c_str(), NULL, 16);
        size_t first_space = line.find(' '), second_space = line.find(' ', first_space + 1);
        unsigned long long expected_size = strtoull(line.c_str() + first_space + 1, NULL, 10);
        std::string name = line.substr(second_space + 1);
        std::wstring wide(name.begin(), name.end());
        unsigned long long size = 0;
        unsigned long crc = file_crc(dir + L"\\" + wide, &size);
        if (crc != expected_crc || size != expected_size) return "bad: " + name;
    }
    return "ok";
}

bool splash_window_present() {
    HWND window = FindWindowW(L"Splash", NULL);
    return window != NULL && IsWindowVisible(window);
}
}  // namespace


// Version texts and numbers as the version library returns them, and the icons the shell finds.
std::string resources_report(const std::wstring &path) {
    std::string out = "{";
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    std::vector<unsigned char> info(size ? size : 1);
    if (size && GetFileVersionInfoW(path.c_str(), 0, size, info.data())) {
        out += "\"strings\": {";
        const wchar_t *keys[] = {L"CompanyName", L"FileDescription", L"FileVersion", L"InternalName",
                                 L"LegalCopyright", L"OriginalFilename", L"ProductName", L"ProductVersion"};
        bool first = true;
        for (const wchar_t *key : keys) {
            std::wstring query = std::wstring(L"\\StringFileInfo\\040904b0\\") + key;
            void *value = NULL;
            UINT length = 0;
            if (!VerQueryValueW(info.data(), query.c_str(), &value, &length)) continue;
            out += std::string(first ? "" : ", ") + json_string(key) + ": " + json_string(static_cast<wchar_t *>(value));
            first = false;
        }
        VS_FIXEDFILEINFO *fixed = NULL;
        UINT length = 0;
        if (VerQueryValueW(info.data(), L"\\", reinterpret_cast<void **>(&fixed), &length)) {
            auto numbers = [](DWORD ms, DWORD ls) {
                char text[64];
                snprintf(text, sizeof text, "[%u, %u, %u, %u]", HIWORD(ms), LOWORD(ms), HIWORD(ls), LOWORD(ls));
                return std::string(text);
            };
            out += "}, \"file_version\": " + numbers(fixed->dwFileVersionMS, fixed->dwFileVersionLS);
            out += ", \"product_version\": " + numbers(fixed->dwProductVersionMS, fixed->dwProductVersionLS);
        } else {
            out += "}";
        }
        out += ", ";
    }
    UINT groups = ExtractIconExW(path.c_str(), -1, NULL, NULL, 0);
    HICON large = NULL;
    UINT extracted = ExtractIconExW(path.c_str(), 0, &large, NULL, 1);
    ICONINFO icon = {};
    bool usable = extracted == 1 && large != NULL && GetIconInfo(large, &icon);
    if (icon.hbmColor) DeleteObject(icon.hbmColor);
    if (icon.hbmMask) DeleteObject(icon.hbmMask);
    out += "\"icon_groups\": " + std::to_string(groups) + ", \"icon_usable\": " + (usable ? "true" : "false") + "}";
    return out;
}

int wmain(int crt_count, wchar_t **crt_arguments) {
    bool splash_at_start = splash_window_present();
    if (env(L"PROBE_IGNORE_CTRL_C") == L"1") SetConsoleCtrlHandler(claim_event, TRUE);
    if (has_env(L"PROBE_CTRL_C_EXIT_MS")) {
        control_event_seen = CreateEventW(NULL, TRUE, FALSE, NULL);
        SetConsoleCtrlHandler(note_event, TRUE);
    }
    if (has_env(L"PROBE_MARK")) touch(env(L"PROBE_MARK"));

    int count = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &count);
    wchar_t cwd[32768];
    GetCurrentDirectoryW(32768, cwd);
    wchar_t module[32768];
    GetModuleFileNameW(NULL, module, 32768);

    std::string report = "{\"argv\": [";
    for (int i = 0; i < count; ++i) report += (i ? ", " : "") + json_string(argv[i]);
    // The C runtime's own splitting too: it reads "" inside quotes otherwise than the shell's splitter.
    report += "], \"crt_argv\": [";
    for (int i = 0; i < crt_count; ++i) report += (i ? ", " : "") + json_string(crt_arguments[i]);
    report += "], \"command_line\": " + json_string(GetCommandLineW());
    report += ", \"cwd\": " + json_string(cwd) + ", \"module\": " + json_string(module);
    report += ", \"stdin\": \"" + std::string(handle_kind(STD_INPUT_HANDLE)) + "\"";
    report += ", \"stdout\": \"" + std::string(handle_kind(STD_OUTPUT_HANDLE)) + "\"";
    report += ", \"stderr\": \"" + std::string(handle_kind(STD_ERROR_HANDLE)) + "\", \"env\": {";
    const wchar_t *names[] = {L"TORVEX_ONEFILE_PARENT",  L"TORVEX_ONEFILE_DIRECTORY", L"TORVEX_ORIGINAL_ARGV0",
                              L"TORVEX_ONEFILE_START",   L"TORVEX_ONEFILE_TIME_US",   L"TORVEX_ONEFILE_RANDOM",
                              L"TORVEX_ONEFILE_SPLASH_FEEDBACK"};
    bool first = true;
    for (const wchar_t *name : names) {
        if (!has_env(name)) continue;
        report += std::string(first ? "" : ", ") + json_string(name) + ": " + json_string(env(name).c_str());
        first = false;
    }
    report += "}, \"feedback_path\": " + json_string(feedback_path().c_str());
    // The folders as the shell names them, for comparison with where the launcher unpacked.
    wchar_t folder[MAX_PATH];
    report += ", \"known_folders\": {\"local_app_data\": ";
    report += SHGetFolderPathW(NULL, CSIDL_LOCAL_APPDATA, NULL, SHGFP_TYPE_CURRENT, folder) == S_OK ? json_string(folder) : "null";
    report += ", \"profile\": ";
    report += SHGetFolderPathW(NULL, CSIDL_PROFILE, NULL, SHGFP_TYPE_CURRENT, folder) == S_OK ? json_string(folder) : "null";
    report += "}";
    WIN32_FILE_ATTRIBUTE_DATA feedback_data;
    long long feedback_size = -1;
    if (GetFileAttributesExW(feedback_path().c_str(), GetFileExInfoStandard, &feedback_data)) {
        feedback_size = (static_cast<long long>(feedback_data.nFileSizeHigh) << 32) | feedback_data.nFileSizeLow;
    }
    report += ", \"feedback_size\": " + std::to_string(feedback_size);
    if (env(L"PROBE_REPLACE_FEEDBACK") == L"1") {
        std::wstring own = feedback_path() + L".own";
        HANDLE file = CreateFileW(own.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
        DWORD written = 0;
        WriteFile(file, "the application's", 17, &written, NULL);
        CloseHandle(file);
        MoveFileExW(own.c_str(), feedback_path().c_str(), MOVEFILE_REPLACE_EXISTING);
    }

    if (has_env(L"PROBE_STDERR")) {
        fprintf(stderr, "%ls\n", env(L"PROBE_STDERR").c_str());
        fflush(stderr);
    }
    std::string splash_report = std::string("\"splash_at_start\": ") + (splash_at_start ? "true" : "false");
    if (has_env(L"PROBE_DELETE_FEEDBACK")) {
        Sleep(env_number(L"PROBE_DELETE_FEEDBACK", 0));
        DeleteFileW(feedback_path().c_str());
        ULONGLONG deleted = GetTickCount64();
        long gone_after = -1;
        while (GetTickCount64() - deleted < 5000) {
            if (!splash_window_present()) {
                gone_after = static_cast<long>(GetTickCount64() - deleted);
                break;
            }
            Sleep(2);
        }
        splash_report += ", \"splash_gone_after_ms\": " + std::to_string(gone_after);
    }
    if (has_env(L"PROBE_SPLASH_CHECK_MS")) {
        Sleep(env_number(L"PROBE_SPLASH_CHECK_MS", 0));
        splash_report += std::string(", \"splash_after_check\": ") + (splash_window_present() ? "true" : "false");
    }
    if (has_env(L"PROBE_VERIFY")) {
        std::wstring manifest = env(L"PROBE_VERIFY");
        splash_report += ", \"verify\": \"" + verify_manifest(manifest) + "\"";
    }
    if (has_env(L"PROBE_RESOURCES_OF")) splash_report += ", \"resources\": " + resources_report(env(L"PROBE_RESOURCES_OF"));
    if (env(L"PROBE_READ_STDIN") == L"1") {
        // Everything on standard input, to its end, as text.
        std::string input;
        char chunk[4096];
        DWORD got = 0;
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), chunk, sizeof chunk, &got, NULL) && got > 0) input.append(chunk, got);
        // Byte for byte, each byte one character, so the report shows exactly what arrived.
        std::wstring wide;
        for (char c : input) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
        splash_report += ", \"stdin_text\": " + json_string(wide.c_str());
    }
    // The processes attached to this console, when there is one: a child that shares its launcher's
    // console lists the launcher here.
    DWORD console_processes[64];
    DWORD attached = GetConsoleProcessList(console_processes, 64);
    splash_report += ", \"console_processes\": [";
    for (DWORD i = 0; i < attached && i < 64; ++i) splash_report += (i ? ", " : "") + std::to_string(console_processes[i]);
    splash_report += "]";
    RECT work = {};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    report += ", " + splash_report + ", \"work_area\": [" + std::to_string(work.left) + ", " + std::to_string(work.top) +
              ", " + std::to_string(work.right) + ", " + std::to_string(work.bottom) + "]}\n";
    if (has_env(L"PROBE_REPORT")) {
        HANDLE out = CreateFileW(env(L"PROBE_REPORT").c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
        DWORD written = 0;
        if (out != INVALID_HANDLE_VALUE) {
            WriteFile(out, report.data(), static_cast<DWORD>(report.size()), &written, NULL);
            CloseHandle(out);
        }
    } else {
        fputs(report.c_str(), stdout);
        fflush(stdout);
    }
    if (control_event_seen != NULL) {
        WaitForSingleObject(control_event_seen, INFINITE);
        Sleep(env_number(L"PROBE_CTRL_C_EXIT_MS", 0));
        touch(env(L"PROBE_MARK") + L".done");
    } else {
        Sleep(env_number(L"PROBE_SLEEP_MS", 0));
    }
    ExitProcess(static_cast<UINT>(env_number(L"PROBE_EXIT_CODE", 0)));
}
