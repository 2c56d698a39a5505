// The start-up reference: a program that makes only the fixed calls of a launcher without a splash
// (no COM, no shell): it starts the program named by its first argument with the same handles and
// waits for it, then ends with its exit code. Built twice, like the launcher: GUI subsystem (a console child of a process
// without a console gets a console of its own, and the reference must pay for that exactly when the
// windowed launcher does) and console subsystem, for the console launcher.
#include <windows.h>
#include <stdlib.h>

#include <string>

namespace {
int start_and_wait() {
    // The C runtime's own splitting: the shell's would load the shell.
    int count = __argc;
    wchar_t **argv = __wargv;
    if (argv == NULL || count < 2) return 125;
    std::wstring line = L"\"" + std::wstring(argv[1]) + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(argv[1], &line[0], NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process)) return 126;
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    return static_cast<int>(code);
}
}  // namespace

#ifdef START_REFERENCE_CONSOLE
int wmain() { return start_and_wait(); }
#else
int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) { return start_and_wait(); }
#endif
