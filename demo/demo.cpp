// The demo application: a small window that shows what its launcher handed it (arguments and the
// TORVEX_* variables). Once its window is up it deletes the splash feedback file, which tells the
// launcher to take the splash down. "--close-after SECONDS" closes it by itself; "--ready-after
// SECONDS" makes it take that long to start, as a heavier application would, so the splash shows.
#include <windows.h>
#include <shellapi.h>

#include <stdio.h>
#include <string>

namespace {
std::wstring report;
const UINT_PTR close_timer = 1;

std::wstring env(const wchar_t *name) {
    wchar_t buffer[32768];
    DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
    return (n == 0 || n >= 32768) ? std::wstring(L"(not set)") : std::wstring(buffer, n);
}

void signal_ready() {
    // The launcher names the file; launchers of earlier releases only made it in %TEMP%.
    wchar_t named[32768];
    DWORD length = GetEnvironmentVariableW(L"TORVEX_ONEFILE_SPLASH_FEEDBACK", named, 32768);
    if (length > 0 && length < 32768) {
        DeleteFileW(named);
        return;
    }
    wchar_t temp[MAX_PATH + 1];
    std::wstring dir(temp, GetTempPathW(MAX_PATH + 1, temp));
    while (!dir.empty() && dir.back() == L'\\') dir.pop_back();
    DeleteFileW((dir + L"\\onefile_" + env(L"TORVEX_ONEFILE_PARENT") + L"_splash_feedback.tmp").c_str());
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    switch (message) {
        case WM_PAINT: {
            PAINTSTRUCT paint;
            HDC dc = BeginPaint(window, &paint);
            RECT area;
            GetClientRect(window, &area);
            InflateRect(&area, -16, -16);
            SetBkMode(dc, TRANSPARENT);
            DrawTextW(dc, report.c_str(), -1, &area, DT_LEFT | DT_TOP | DT_WORDBREAK);
            EndPaint(window, &paint);
            return 0;
        }
        case WM_TIMER: DestroyWindow(window); return 0;
        case WM_DESTROY: PostQuitMessage(0); return 0;
        default: return DefWindowProcW(window, message, w, l);
    }
}
}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int show) {
    int count = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &count);
    unsigned close_after = 0, ready_after = 0;
    report = L"Hello from the Torvex Onefile demo.\n\nArguments:\n";
    for (int i = 0; i < count; ++i) {
        report += L"  [" + std::to_wstring(i) + L"] " + argv[i] + L"\n";
        if (i + 1 < count && std::wstring(argv[i]) == L"--close-after") close_after = wcstoul(argv[i + 1], NULL, 10);
        if (i + 1 < count && std::wstring(argv[i]) == L"--ready-after") ready_after = wcstoul(argv[i + 1], NULL, 10);
    }
    report += L"\nFrom the launcher:\n";
    for (const wchar_t *name : {L"TORVEX_ONEFILE_PARENT", L"TORVEX_ONEFILE_DIRECTORY", L"TORVEX_ORIGINAL_ARGV0"}) {
        report += std::wstring(L"  ") + name + L" = " + env(name) + L"\n";
    }
    // The same text on standard output, for whoever started the launcher from a terminal.
    int bytes = WideCharToMultiByte(CP_UTF8, 0, report.c_str(), -1, NULL, 0, NULL, NULL);
    std::string utf8(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, report.c_str(), -1, utf8.data(), bytes, NULL, NULL);
    fputs(utf8.c_str(), stdout);
    fflush(stdout);

    Sleep(ready_after * 1000);  // a real application would be loading here

    WNDCLASSW window_class = {};
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = instance;
    window_class.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    window_class.hCursor = LoadCursorW(NULL, MAKEINTRESOURCEW(32512));
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    window_class.lpszClassName = L"TorvexDemo";
    RegisterClassW(&window_class);
    HWND window = CreateWindowExW(0, L"TorvexDemo", L"Torvex Onefile demo", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                  CW_USEDEFAULT, 640, 420, NULL, NULL, instance, NULL);
    ShowWindow(window, show);
    UpdateWindow(window);
    signal_ready();
    if (close_after > 0) SetTimer(window, close_timer, close_after * 1000, NULL);

    MSG message;
    while (GetMessageW(&message, NULL, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
