// The start-up reference: a program that makes only the launcher's fixed calls: it initialises COM
// (as the launcher does for its splash, shown or not; under Wine that starts the desktop process),
// starts the program named by its first argument with the same handles and waits for it, then ends
// with its exit code. Built twice, like the launcher: GUI subsystem (a console child of a process
// without a console gets a console of its own, and the reference must pay for that exactly when the
// windowed launcher does) and console subsystem, for the console launcher.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <string>

namespace {
int start_and_wait() {
    CoInitialize(NULL);
    int count = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &count);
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
