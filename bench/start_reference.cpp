// The start-up reference: a GUI-subsystem program, like the launcher, that does nothing but start
// the program named by its first argument with the same handles and wait for it. Being a GUI program
// matters: a console child of a process without a console gets a console of its own, and the
// reference must pay for that exactly when the launcher does.
#include <windows.h>
#include <shellapi.h>

#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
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
