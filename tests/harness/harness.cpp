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
}  // namespace

int wmain() {
    static wchar_t command[32768];
    if (GetEnvironmentVariableW(L"HARNESS_COMMAND_LINE", command, 32768) == 0) wcsncpy(command, command_line_tail(), 32767);
    SetEnvironmentVariableW(L"HARNESS_COMMAND_LINE", NULL);
    bool unelevated = flag_set(L"HARNESS_UNELEVATED");
    bool report_only = flag_set(L"HARNESS_REPORT_ONLY");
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
    PROCESS_INFORMATION process = {};
    BOOL started = FALSE;
    if (unelevated) {
        HANDLE token = limited_token();
        if (token == NULL) return 126;
        started = CreateProcessAsUserW(token, NULL, command, NULL, NULL, TRUE, creation, NULL, NULL, &startup, &process);
        CloseHandle(token);
    } else {
        started = CreateProcessW(NULL, command, NULL, NULL, TRUE, creation, NULL, NULL, &startup, &process);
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
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    if (report_only) return static_cast<int>(code);
    printf("harness-exit-code=%lu\n", static_cast<unsigned long>(code));
    fflush(stdout);
    return 0;
}
