// {PID}, {TIME}, {TIME_US} and {RANDOM}: computed at their first use in a run, stored in the
// environment, and read back by every later expansion and by the child, so all agree on one value.
#include "templates.h"

#include "../launcher/launcher.h"

#include <stdio.h>
#include <wctype.h>

namespace {
wchar_t fresh_value[64];

const wchar_t *store_fresh_value(const char *variable, const char *narrow_value) {
    widen_narrow_text(narrow_value, fresh_value, sizeof fresh_value / sizeof fresh_value[0]);
    set_env_var(variable, fresh_value);
    return fresh_value;
}

// The precise clock: the coarse one moves in steps of about 15.6 ms on Windows, so {TIME_US} would
// take only some 64 values and two runs started close together would share a run directory. Looked
// up rather than imported, so the launcher still loads on systems older than Windows 8.
int64_t system_time_ticks() {
    typedef VOID(WINAPI * precise_clock)(LPFILETIME);
    static precise_clock precise = reinterpret_cast<precise_clock>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetSystemTimePreciseAsFileTime")));
    FILETIME now;
    if (precise != NULL) {
        precise(&now);
    } else {
        GetSystemTimeAsFileTime(&now);
    }
    return static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

uint32_t xorshift32(uint32_t s) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}
}  // namespace

const wchar_t *run_value_pid() {
    wchar_t *stored = get_env_var("TORVEX_ONEFILE_PARENT");
    if (stored != NULL) {
        // The value names the feedback file and reaches the child; anything but digits is tampering.
        for (const wchar_t *p = stored; *p != L'\0'; ++p) {
            if (!iswctype(*p, _DIGIT)) abnormal_end();
        }
        return stored;
    }
    char narrow[128];
    snprintf(narrow, sizeof narrow, "%ld", static_cast<long>(GetCurrentProcessId()));
    widen_narrow_text(narrow, fresh_value, sizeof fresh_value / sizeof fresh_value[0]);
    return fresh_value;
}

const wchar_t *run_value_time() {
    wchar_t *stored = get_env_var("TORVEX_ONEFILE_START");
    if (stored != NULL) return stored;
    char narrow[32];
    snprintf(narrow, sizeof narrow, "%lld", static_cast<long long>(system_time_ticks()));
    return store_fresh_value("TORVEX_ONEFILE_START", narrow);
}

const wchar_t *run_value_time_us() {
    wchar_t *stored = get_env_var("TORVEX_ONEFILE_TIME_US");
    if (stored != NULL) return stored;
    char narrow[32];
    snprintf(narrow, sizeof narrow, "%06ld", static_cast<long>((system_time_ticks() / 10) % 1000000));
    return store_fresh_value("TORVEX_ONEFILE_TIME_US", narrow);
}

void random_text_from_state(uint32_t state, wchar_t out[12]) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    uint32_t s = state == 0 ? 1 : state;
    uint8_t b[9] = {0};
    for (int i = 0; i < 8; ++i) {
        s = xorshift32(s);
        b[i] = static_cast<uint8_t>(s & 0xFF);
    }
    int n = 0;
    for (int i = 0; i < 9; i += 3) {
        uint32_t group = (static_cast<uint32_t>(b[i]) << 16) | (static_cast<uint32_t>(b[i + 1]) << 8) | b[i + 2];
        out[n++] = alphabet[(group >> 18) & 63];
        out[n++] = alphabet[(group >> 12) & 63];
        out[n++] = alphabet[(group >> 6) & 63];
        if (i < 6) out[n++] = alphabet[group & 63];
    }
    out[11] = L'\0';
}

const wchar_t *run_value_random() {
    wchar_t *stored = get_env_var("TORVEX_ONEFILE_RANDOM");
    if (stored != NULL) return stored;
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    uint64_t c = static_cast<uint64_t>(counter.QuadPart);
    uint64_t address = reinterpret_cast<uintptr_t>(&counter);
    uint32_t state = static_cast<uint32_t>(c >> 32) ^ static_cast<uint32_t>(c) ^
                     static_cast<uint32_t>(address >> 32) ^ static_cast<uint32_t>(address) ^
                     static_cast<uint32_t>(GetCurrentProcessId());
    random_text_from_state(state, fresh_value);
    set_env_var("TORVEX_ONEFILE_RANDOM", fresh_value);
    return fresh_value;
}
