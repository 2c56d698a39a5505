// Runs a Windows program and reports its whole 32-bit exit code, which Wine cuts to its low 8 bits on
// the way to a Linux parent (a nonzero code whose low byte is 0 arrives as 1). Usage: harness.exe PROGRAM [ARGS...]; the rest of the harness's own command
// line is handed on untouched. With HARNESS_COMMAND_LINE set, that text is the program's whole command
// line instead, so a test controls every quote and space the program receives.
#include <windows.h>

#include <stdio.h>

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
}  // namespace

int wmain() {
    static wchar_t command[32768];
    if (GetEnvironmentVariableW(L"HARNESS_COMMAND_LINE", command, 32768) == 0) wcsncpy(command, command_line_tail(), 32767);
    SetEnvironmentVariableW(L"HARNESS_COMMAND_LINE", NULL);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(NULL, command, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process)) {
        fprintf(stderr, "harness: cannot start the program (error %lu)\n", GetLastError());
        return 125;
    }
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    printf("harness-exit-code=%lu\n", static_cast<unsigned long>(code));
    fflush(stdout);
    return 0;
}
