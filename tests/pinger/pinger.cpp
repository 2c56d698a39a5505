// Plays a program that sends a message to every top-level window and waits for the answer: it finds
// the launcher's splash by its class and sends it WM_NULL with a one-second time-out, every 100 ms, for
// as long as the splash exists. One line per message:
//   ping <ms since the splash was found> answered=<0|1> took=<ms> child=<0|1>
// where child tells whether the file PINGER_CHILD_MARK (created by the probe once it runs) existed
// when the message was sent, so a test can tell the unpacking phase from the child's.
// PINGER_WAIT_MS (default 30000): how long to wait for the splash to appear.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

int wmain() {
    wchar_t mark[4096] = L"";
    GetEnvironmentVariableW(L"PINGER_CHILD_MARK", mark, 4096);
    wchar_t wait_text[32] = L"30000";
    GetEnvironmentVariableW(L"PINGER_WAIT_MS", wait_text, 32);
    ULONGLONG give_up = GetTickCount64() + wcstoul(wait_text, NULL, 10);
    HWND splash = NULL;
    while ((splash = FindWindowW(L"Splash", NULL)) == NULL) {
        if (GetTickCount64() > give_up) {
            printf("no splash\n");
            return 1;
        }
        Sleep(10);
    }
    ULONGLONG found = GetTickCount64();
    while (IsWindow(splash)) {
        bool child = mark[0] != L'\0' && GetFileAttributesW(mark) != INVALID_FILE_ATTRIBUTES;
        ULONGLONG sent = GetTickCount64();
        DWORD_PTR result = 0;
        LRESULT answered = SendMessageTimeoutW(splash, WM_NULL, 0, 0, SMTO_NORMAL, 1000, &result);
        ULONGLONG took = GetTickCount64() - sent;
        if (!IsWindow(splash)) break;  // gone while we waited: no answer to expect
        printf("ping %llu answered=%d took=%llu child=%d\n", sent - found, answered != 0 ? 1 : 0, took, child ? 1 : 0);
        fflush(stdout);
        Sleep(100);
    }
    return 0;
}
