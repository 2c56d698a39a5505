// A windowed application that knows nothing of the launcher's feedback file: it shows a window after
// a while, and reports when the launcher's splash went away.
//   WINDOW_AFTER_MS=ms   show a visible top-level window after ms (default: never)
//   WINDOW_STAY_MS=ms    then stay this long before exiting (default 3000)
//   WINDOW_REPORT=path   write {"splash_at_start": bool, "splash_gone_after_ms": ms since start or -1}
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

namespace {
long env_number(const wchar_t *name, long fallback) {
    wchar_t text[32];
    DWORD n = GetEnvironmentVariableW(name, text, 32);
    return (n == 0 || n >= 32) ? fallback : wcstol(text, NULL, 10);
}

// The splash as a user sees it: a visible window of its class.
bool splash_present() {
    HWND splash = FindWindowW(L"Splash", NULL);
    return splash != NULL && IsWindowVisible(splash);
}

void pump_for(DWORD milliseconds, ULONGLONG start, long *gone_at) {
    ULONGLONG until = GetTickCount64() + milliseconds;
    while (GetTickCount64() < until) {
        MSG message;
        while (PeekMessageW(&message, NULL, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        if (*gone_at < 0 && !splash_present()) *gone_at = static_cast<long>(GetTickCount64() - start);
        Sleep(10);
    }
}
}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int) {
    ULONGLONG start = GetTickCount64();
    bool at_start = splash_present();
    long gone_at = at_start ? -1 : 0;
    long window_after = env_number(L"WINDOW_AFTER_MS", -1);
    long stay = env_number(L"WINDOW_STAY_MS", 3000);
    if (window_after >= 0) {
        pump_for(static_cast<DWORD>(window_after), start, &gone_at);
        WNDCLASSW window_class = {};
        window_class.lpfnWndProc = DefWindowProcW;
        window_class.hInstance = instance;
        window_class.lpszClassName = L"TorvexTestApplication";
        RegisterClassW(&window_class);
        CreateWindowExW(0, L"TorvexTestApplication", L"Test application", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 300,
                        200, NULL, NULL, instance, NULL);
    }
    pump_for(static_cast<DWORD>(stay), start, &gone_at);
    wchar_t path[4096];
    if (GetEnvironmentVariableW(L"WINDOW_REPORT", path, 4096) != 0) {
        FILE *report = _wfopen(path, L"w");
        if (report != NULL) {
            fprintf(report, "{\"splash_at_start\": %s, \"splash_gone_after_ms\": %ld}\n", at_start ? "true" : "false", gone_at);
            fclose(report);
        }
    }
    return 0;
}
