// Runs a Windows program and reports its whole 32-bit exit code, which Wine cuts to its low 8 bits on
// the way to a Linux parent (a nonzero code whose low byte is 0 arrives as 1). Usage: harness.exe PROGRAM [ARGS...]; the rest of the harness's own command
// line is handed on untouched. With HARNESS_COMMAND_LINE set, that text is the program's whole command
// line instead, so a test controls every quote and space the program receives.
//
// With HARNESS_UNELEVATED=1 the program gets the limited token of the harness's split pair, as a
// program gets it that a user double-clicks in Explorer: a program started from Linux holds the full
// administrator token, so this is how a test makes an ordinary, unelevated start. With
// HARNESS_REPORT_ONLY=1 the harness prints no exit code line and ends with the program's code instead.
// "harness.exe --as-user PROGRAM [ARGS...]" is both at once: the starter of ordinary starts, whose
// output and exit code are the program's. It leaves console events to the program (it only waits).
//
// With HARNESS_NO_HANDLES=1 the program inherits nothing and gets no standard handles, as a program
// does that a user double-clicks (a console program gets a console of its own). With
// HARNESS_ANSWER_BOX=1 the harness watches for a message box of the program, reports its title and
// text ("box-title=...", "box-text=...", UTF-8, line breaks as \n; "box=none" when the program ended
// without one) and whether a splash window of the program is visible beside it ("box-splash=shown"
// or "none"), and answers it with OK. With HARNESS_HIDDEN_STATION=1 the program runs on a window
// station of its own that is not the interactive one, as a service or a task that runs whether the
// user is logged on or not.
//
// With HARNESS_SUSPENDED_UNTIL=path the program is created suspended and runs only once that file
// exists (the harness makes "<path>.created" once the program is created): a test can then hold the
// program's own file, as a scanner would, before the program's first instruction.
#include <windows.h>

#include <stdio.h>
#include <string.h>

namespace {
// The command line after argument 0, split the way the system splits argument 0.
const wchar_t *command_line_tail() {
    const wchar_t *p = GetCommandLineW();
    if (*p == L'"') {
        ++p;
        while (*p != L'\0' && *p != L'"') ++p;
        if (*p == L'"') ++p;
    } else {
        while (*p != L'\0' && *p != L' ' && *p != L'\t') ++p;
    }
    while (*p == L' ' || *p == L'\t') ++p;
    return p;
}

bool flag_set(const wchar_t *name) {
    wchar_t value[8];
    DWORD length = GetEnvironmentVariableW(name, value, 8);
    SetEnvironmentVariableW(name, NULL);
    return length == 1 && value[0] == L'1';
}

// The limited token linked to this process's full one; NULL (and a message) when there is none.
HANDLE limited_token() {
    HANDLE token = NULL;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return NULL;
    TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
    TOKEN_LINKED_TOKEN linked = {};
    DWORD size = 0;
    bool full = GetTokenInformation(token, TokenElevationType, &type, sizeof type, &size) && type == TokenElevationTypeFull;
    bool got = full && GetTokenInformation(token, TokenLinkedToken, &linked, sizeof linked, &size);
    CloseHandle(token);
    if (!got) {
        fprintf(stderr, "harness: this process holds no full token with a linked one (type %d, error %lu)\n",
                static_cast<int>(type), GetLastError());
        return NULL;
    }
    return linked.LinkedToken;
}
BOOL WINAPI ignore_console_event(DWORD) { return TRUE; }

// ---- Message boxes ----------------------------------------------------------------------------------
// A visible top-level window of the process, by its class ("#32770" for a message box).
struct window_search {
    DWORD process_id;
    const wchar_t *class_name;
    HWND found;
};

BOOL CALLBACK find_window_of_class(HWND window, LPARAM parameter) {
    window_search *search = reinterpret_cast<window_search *>(parameter);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    wchar_t class_name[16] = L"";
    GetClassNameW(window, class_name, 16);
    if (owner != search->process_id || !IsWindowVisible(window) || wcscmp(class_name, search->class_name) != 0) return TRUE;
    search->found = window;
    return FALSE;
}

// The box's message: the longest text among its static controls (the icon's has none).
BOOL CALLBACK find_box_text(HWND control, LPARAM parameter) {
    wchar_t *best = reinterpret_cast<wchar_t *>(parameter);
    wchar_t class_name[16] = L"";
    GetClassNameW(control, class_name, 16);
    static wchar_t text[8192];
    if (wcscmp(class_name, L"Static") == 0 && GetWindowTextW(control, text, 8192) > static_cast<int>(wcslen(best))) {
        wcscpy(best, text);
    }
    return TRUE;
}

void print_escaped(const char *label, const wchar_t *text) {
    static char utf8[4 * 8192];
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, NULL, NULL);
    if (size <= 0) utf8[0] = '\0';
    printf("%s=", label);
    for (const char *p = utf8; *p != '\0'; ++p) {
        if (*p == '\n') {
            printf("\\n");
        } else if (*p != '\r') {
            putchar(*p);
        }
    }
    printf("\n");
}

// Waits for the program's message box or its end; reports the box and answers it.
void answer_box(const PROCESS_INFORMATION &process) {
    for (;;) {
        window_search search = {process.dwProcessId, L"#32770", NULL};
        EnumWindows(find_window_of_class, reinterpret_cast<LPARAM>(&search));
        if (search.found != NULL) {
            static wchar_t title[1024], text[8192];
            title[0] = text[0] = L'\0';
            GetWindowTextW(search.found, title, 1024);
            EnumChildWindows(search.found, find_box_text, reinterpret_cast<LPARAM>(text));
            print_escaped("box-title", title);
            print_escaped("box-text", text);
            // Whether the launcher's splash still stands beside (or in front of) the box.
            window_search splash = {process.dwProcessId, L"Splash", NULL};
            EnumWindows(find_window_of_class, reinterpret_cast<LPARAM>(&splash));
            printf("box-splash=%s\n", splash.found != NULL ? "shown" : "none");
            fflush(stdout);
            PostMessageW(search.found, WM_COMMAND, IDOK, 0);
            return;
        }
        if (WaitForSingleObject(process.hProcess, 50) == WAIT_OBJECT_0) {
            printf("box=none\n");
            fflush(stdout);
            return;
        }
    }
}
}  // namespace

int wmain() {
    static wchar_t command[32768];
    if (GetEnvironmentVariableW(L"HARNESS_COMMAND_LINE", command, 32768) == 0) wcsncpy(command, command_line_tail(), 32767);
    SetEnvironmentVariableW(L"HARNESS_COMMAND_LINE", NULL);
    bool unelevated = flag_set(L"HARNESS_UNELEVATED");
    bool report_only = flag_set(L"HARNESS_REPORT_ONLY");
    bool no_handles = flag_set(L"HARNESS_NO_HANDLES");
    bool answer = flag_set(L"HARNESS_ANSWER_BOX");
    bool hidden_station = flag_set(L"HARNESS_HIDDEN_STATION");
    static wchar_t resume_mark[32768];
    bool suspended = GetEnvironmentVariableW(L"HARNESS_SUSPENDED_UNTIL", resume_mark, 32768) > 0;
    SetEnvironmentVariableW(L"HARNESS_SUSPENDED_UNTIL", NULL);
    DWORD creation = suspended ? CREATE_SUSPENDED : 0;
    static const wchar_t as_user[] = L"--as-user ";
    if (wcsncmp(command, as_user, wcslen(as_user)) == 0) {
        memmove(command, command + wcslen(as_user), (wcslen(command) - wcslen(as_user) + 1) * sizeof(wchar_t));
        unelevated = report_only = true;
        // A handler of its own, not the ignore flag, which the program would inherit.
        SetConsoleCtrlHandler(ignore_console_event, TRUE);
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    BOOL inherit = TRUE;
    DWORD flags = 0;
    if (no_handles) {
        // Standard handles given as none at all, as a double-clicked windowed program has none.
        startup.dwFlags = STARTF_USESTDHANDLES;
        inherit = FALSE;
        flags = CREATE_NEW_CONSOLE;
    }
    // A name of its own for each run: a station of that name that another run left would be taken.
    static wchar_t station_name[64], hidden_desktop[80];
    _snwprintf(station_name, 64, L"TorvexHarnessHidden%lu", GetCurrentProcessId());
    _snwprintf(hidden_desktop, 80, L"%ls\\Default", station_name);
    if (hidden_station) {
        HWINSTA original = GetProcessWindowStation();
        HWINSTA station = CreateWindowStationW(station_name, 0, WINSTA_ALL_ACCESS, NULL);
        if (station == NULL || !SetProcessWindowStation(station)) {
            fprintf(stderr, "harness: no window station of its own (error %lu)\n", GetLastError());
            return 124;
        }
        HDESK desktop = CreateDesktopW(L"Default", NULL, NULL, 0, GENERIC_ALL, NULL);
        SetProcessWindowStation(original);
        if (desktop == NULL) {
            fprintf(stderr, "harness: no desktop on its window station (error %lu)\n", GetLastError());
            return 124;
        }
        startup.lpDesktop = hidden_desktop;
    }
    PROCESS_INFORMATION process = {};
    BOOL started = FALSE;
    if (unelevated) {
        HANDLE token = limited_token();
        if (token == NULL) return 126;
        started = CreateProcessAsUserW(token, NULL, command, NULL, NULL, inherit, flags | creation, NULL, NULL, &startup, &process);
        CloseHandle(token);
    } else {
        started = CreateProcessW(NULL, command, NULL, NULL, inherit, flags | creation, NULL, NULL, &startup, &process);
    }
    if (!started) {
        fprintf(stderr, "harness: cannot start the program (error %lu)\n", GetLastError());
        return 125;
    }
    if (suspended) {
        wchar_t created[32768 + 16];
        wcscpy(created, resume_mark);
        wcscat(created, L".created");
        HANDLE mark = CreateFileW(created, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
        if (mark != INVALID_HANDLE_VALUE) CloseHandle(mark);
        while (GetFileAttributesW(resume_mark) == INVALID_FILE_ATTRIBUTES) Sleep(5);
        ResumeThread(process.hThread);
    }
    CloseHandle(process.hThread);
    if (answer) answer_box(process);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    if (report_only) return static_cast<int>(code);
    printf("harness-exit-code=%lu\n", static_cast<unsigned long>(code));
    fflush(stdout);
    return 0;
}
