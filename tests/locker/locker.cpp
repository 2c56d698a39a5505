// Holds a file the way an on-access scanner does: opened without any sharing, for a given time.
//   locker.exe PATH HOLD_MS            holds PATH (which must exist) from the start
//   locker.exe PATH HOLD_MS appears    waits for PATH to appear and be free, then holds it
// With LOCKER_READY=path, creates that file once it holds PATH. Exit code 0 once it has let go; 1 when
// PATH could not be held (a minute of trying when waiting for it to appear).
#include <windows.h>

#include <stdlib.h>
#include <wchar.h>

int wmain(int argc, wchar_t **argv) {
    if (argc < 3) return 2;
    const wchar_t *path = argv[1];
    DWORD hold_ms = wcstoul(argv[2], NULL, 10);
    bool when_it_appears = argc > 3 && wcscmp(argv[3], L"appears") == 0;
    HANDLE held = INVALID_HANDLE_VALUE;
    ULONGLONG start = GetTickCount64();
    do {
        held = CreateFileW(path, GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
        if (held == INVALID_HANDLE_VALUE && when_it_appears) Sleep(1);
    } while (held == INVALID_HANDLE_VALUE && when_it_appears && GetTickCount64() - start < 60000);
    if (held == INVALID_HANDLE_VALUE) return 1;
    wchar_t ready[32768];
    if (GetEnvironmentVariableW(L"LOCKER_READY", ready, 32768) > 0) {
        HANDLE mark = CreateFileW(ready, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
        if (mark != INVALID_HANDLE_VALUE) CloseHandle(mark);
    }
    Sleep(hold_ms);
    CloseHandle(held);
    return 0;
}
