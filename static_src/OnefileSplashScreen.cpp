// The splash: a PNG from the launcher's own resources, shown as a borderless per-pixel-alpha layered
// window centred on the primary monitor's work area, and an empty feedback file whose removal by the
// application tells the launcher to take the splash down. The window gets its whole appearance from
// one layered update and is never repainted; while it is up, the launcher answers the messages sent
// to it (answer_splash_messages), so that a program broadcasting to every top-level window never
// waits on us.
#include "splash.h"

#include "../format/onefile_format.h"
#include "../payload/payload.h"
#include "../templates/templates.h"

#include <objbase.h>
#include <string.h>
#include <wincodec.h>

HWND splash_window = NULL;
bool splash_shown = false;
wchar_t splash_feedback_path[path_capacity];

namespace {
// How long the splash may leave its messages waiting while the launcher unpacks.
const ULONGLONG answer_interval_ms = 30;
ULONGLONG last_answered = 0;
ULONGLONG splash_shown_at = 0;

const wchar_t feedback_template[] = L"{TEMP}\\onefile_{PID}_splash_feedback.tmp";
file_identity feedback_identity;
bool feedback_known = false;
LONG feedback_removed = 0;

// The PNG resource copied into a stream that owns its memory; NULL when there is none.
IStream *splash_image_stream() {
    HRSRC resource = FindResourceA(NULL, MAKEINTRESOURCEA(splash_resource_id), MAKEINTRESOURCEA(10) /* RT_RCDATA */);
    if (resource == NULL) return NULL;
    DWORD size = SizeofResource(NULL, resource);
    HGLOBAL loaded = LoadResource(NULL, resource);
    const void *bytes = loaded != NULL ? LockResource(loaded) : NULL;
    if (bytes == NULL) return NULL;
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, size);
    if (memory == NULL) return NULL;
    void *target = GlobalLock(memory);
    if (target == NULL) {
        GlobalFree(memory);
        return NULL;
    }
    memcpy(target, bytes, size);
    GlobalUnlock(memory);
    IStream *stream = NULL;
    if (FAILED(CreateStreamOnHGlobal(memory, TRUE, &stream))) {
        GlobalFree(memory);
        return NULL;
    }
    return stream;
}

// The imaging library's conversion function, loaded on first use from the system folder only: the
// library is not one of the system's known DLLs, so an import of it would be resolved from the
// launcher's own folder first, before any of our code runs.
typedef HRESULT(WINAPI *convert_bitmap_source_function)(REFWICPixelFormatGUID, IWICBitmapSource *,
                                                         IWICBitmapSource **);
convert_bitmap_source_function convert_bitmap_source() {
    HMODULE codecs = LoadLibraryExW(L"windowscodecs.dll", NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (codecs == NULL) return NULL;
    return reinterpret_cast<convert_bitmap_source_function>(
        reinterpret_cast<void (*)()>(GetProcAddress(codecs, "WICConvertBitmapSource")));
}

// Decodes the single frame and converts it to premultiplied BGRA; releases the stream.
IWICBitmapSource *decode_splash(IStream *stream) {
    IWICBitmapDecoder *decoder = NULL;
    IWICBitmapFrameDecode *frame = NULL;
    IWICBitmapSource *converted = NULL;
    UINT frames = 0;
    if (SUCCEEDED(CoCreateInstance(CLSID_WICPngDecoder, NULL, CLSCTX_INPROC_SERVER, IID_IWICBitmapDecoder,
                                   reinterpret_cast<void **>(&decoder))) &&
        SUCCEEDED(decoder->Initialize(stream, WICDecodeMetadataCacheOnLoad)) &&
        SUCCEEDED(decoder->GetFrameCount(&frames)) && frames == 1 && SUCCEEDED(decoder->GetFrame(0, &frame))) {
        convert_bitmap_source_function convert = convert_bitmap_source();
        if (convert != NULL) convert(GUID_WICPixelFormat32bppPBGRA, frame, &converted);
    }
    if (frame != NULL) frame->Release();
    if (decoder != NULL) decoder->Release();
    stream->Release();
    return converted;
}

// A top-down 32-bit DIB section holding the converted pixels; NULL on any failure.
HBITMAP splash_bitmap(IWICBitmapSource *source) {
    UINT width = 0, height = 0;
    if (FAILED(source->GetSize(&width, &height)) || width == 0 || height == 0) return NULL;
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = static_cast<LONG>(width);
    info.bmiHeader.biHeight = -static_cast<LONG>(height);
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void *pixels = NULL;
    HDC screen = GetDC(NULL);
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &pixels, NULL, 0);
    ReleaseDC(NULL, screen);
    if (bitmap == NULL) return NULL;
    UINT stride = width * 4;
    if (FAILED(source->CopyPixels(NULL, stride, height * stride, static_cast<BYTE *>(pixels)))) {
        DeleteObject(bitmap);
        return NULL;
    }
    return bitmap;
}

// False when the system gives no window (no desktop to draw on, a display that has gone): the splash
// is optional, so the start goes on without it, as without an image that cannot be decoded.
bool show_splash_window(HBITMAP bitmap) {
    WNDCLASSA window_class = {};
    window_class.lpfnWndProc = DefWindowProcA;
    window_class.hCursor = LoadCursorA(NULL, MAKEINTRESOURCEA(32512) /* IDC_ARROW */);
    window_class.lpszClassName = "Splash";
    RegisterClassA(&window_class);
    // A tool window: a splash screen is not an application window and gets no taskbar button. Shown
    // without being activated, once its picture is in place: a splash must not take the keyboard from
    // the program the user is typing in. (Under Wine an activated window is handed to the window
    // manager, and taking down such a window with no manager running waited two seconds for one,
    // with the picture still on the screen.)
    HWND window = CreateWindowExA(WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, "Splash", NULL, WS_POPUP, 0, 0, 0,
                                  0, NULL, NULL, NULL, NULL);
    if (window == NULL) return false;

    BITMAP shape = {};
    GetObjectA(bitmap, sizeof shape, &shape);
    SIZE size = {shape.bmWidth, shape.bmHeight};
    MONITORINFO monitor = {};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoA(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor);
    POINT position = splash_position(monitor.rcWork, size.cx, size.cy);

    HDC screen = GetDC(NULL);
    HDC memory = CreateCompatibleDC(screen);
    HGDIOBJ previous = SelectObject(memory, bitmap);
    POINT source_origin = {0, 0};
    BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    UpdateLayeredWindow(window, screen, &position, &size, memory, &source_origin, 0, &blend, ULW_ALPHA);
    SelectObject(memory, previous);
    DeleteDC(memory);
    ReleaseDC(NULL, screen);
    ShowWindow(window, SW_SHOWNOACTIVATE);
    splash_window = window;
    return true;
}
}  // namespace

void answer_splash_messages_now() {
    last_answered = GetTickCount64();
    MSG message;
    while (PeekMessageW(&message, NULL, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

void answer_splash_messages() {
    if (splash_window == NULL) return;
    if (GetTickCount64() - last_answered < answer_interval_ms) return;
    answer_splash_messages_now();
    // A time-out can pass while the launcher is still unpacking.
    take_splash_down_when_timed_out();
}

void remove_splash_feedback_file() {
    if (feedback_known && InterlockedExchange(&feedback_removed, 1) == 0) remove_own_file(splash_feedback_path, feedback_identity);
    // An elevated start's own place held it; a run-scoped one may still hold the run folder, and goes
    // after that.
    if (!(torvex_launch_flags & launch_remove_after_exit)) remove_own_place();
}

void take_splash_down(const char *why) {
    trace_line("%s", why);
    if (splash_window != NULL) {
        DestroyWindow(splash_window);
        splash_window = NULL;
    }
    splash_shown = false;
}

void take_splash_down_when_timed_out() {
    if (splash_window == NULL || torvex_splash_timeout_ms == 0) return;
    if (GetTickCount64() - splash_shown_at < torvex_splash_timeout_ms) return;
    take_splash_down("splash time-out: splash taken down");
}

POINT splash_position(const RECT &work_area, LONG width, LONG height) {
    return POINT{work_area.left + (work_area.right - work_area.left - width) / 2,
                 work_area.top + (work_area.bottom - work_area.top - height) / 2};
}

namespace {
// The feedback file is created, never opened: a link, a junction or a hard link put at its name (its
// {PID} can be guessed) would otherwise make the launcher create, empty or later remove a file it
// points to. Whatever lies at the name already (a stale file of a start that had the same process id
// included) is left as it is, and there is no feedback file; the launcher removes only the file it
// made. An elevated start makes it in its own place, which nobody else can change: the user's
// temporary folder is the user's unelevated programs' too. False when there is no name for it.
bool make_feedback_file() {
    bool elevated = start_is_elevated();
    if (elevated) {
        wide_text text = wide_text_over(splash_feedback_path, path_capacity);
        if (!own_place(splash_feedback_path, path_capacity)) {
            splash_feedback_path[0] = L'\0';
            return false;
        }
        text.length = wcslen(splash_feedback_path);
        wide_text_append(&text, L"\\onefile_");
        wide_text_append(&text, run_value_pid());
        wide_text_append(&text, L"_splash_feedback.tmp");
    } else if (!expand_template(splash_feedback_path, feedback_template, path_capacity)) {
        return false;
    }
    HANDLE feedback = CreateFileW(splash_feedback_path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (feedback == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
        trace_line("splash: %s is there already: left as it is, no feedback file", trace_text(splash_feedback_path));
    }
    // Not made: the splash goes down at once, or, when something lies at the name, once it is gone.
    if (feedback == INVALID_HANDLE_VALUE) return true;
    // What the file is, so that the launcher removes this very file at its end and nothing else.
    feedback_known = file_identity_of(feedback, &feedback_identity);
    CloseHandle(feedback);
    // The application finds the file here, wherever it lies (an elevated start's is not in %TEMP%).
    set_env_var("TORVEX_ONEFILE_SPLASH_FEEDBACK", splash_feedback_path);
    return true;
}
}  // namespace

void show_splash() {
    // One inherited from a launcher that started this one is not this start's.
    set_env_var("TORVEX_ONEFILE_SPLASH_FEEDBACK", NULL);
    IStream *stream = splash_image_stream();
    if (stream == NULL) return trace_line("splash none");
    // Only a start with a splash pays for COM: the image decoder needs it, nothing else does.
    CoInitialize(NULL);
    IWICBitmapSource *converted = decode_splash(stream);
    if (converted == NULL) return trace_line("splash not shown: the image cannot be decoded");
    HBITMAP bitmap = splash_bitmap(converted);
    converted->Release();
    if (bitmap == NULL) return trace_line("splash not shown: no bitmap");
    if (!show_splash_window(bitmap)) {
        DWORD error = GetLastError();
        DeleteObject(bitmap);
        return trace_line("splash not shown: no window (error %lu)", static_cast<unsigned long>(error));
    }
    splash_shown_at = GetTickCount64();

    if (!make_feedback_file()) return trace_line("splash shown, without a feedback file");
    splash_shown = true;
    trace_line("splash shown, feedback file %s", trace_text(splash_feedback_path));
}
