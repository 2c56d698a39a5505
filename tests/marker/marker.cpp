// A stand-in for a DLL that someone planted beside a program: loaded into a process, it leaves a file
// "loaded-<its own file name>" in the folder it was loaded from and changes nothing else. Tests copy
// it under the names of system libraries to see whether a launcher ever loads them from there.
#include <windows.h>

#include <wchar.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    wchar_t path[MAX_PATH + 32];
    DWORD length = GetModuleFileNameW(instance, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return TRUE;
    wchar_t *name = wcsrchr(path, L'\\');
    if (name == NULL) return TRUE;
    wchar_t own_name[MAX_PATH];
    wcscpy(own_name, name + 1);
    wcscpy(name + 1, L"loaded-");
    wcscat(name + 1, own_name);
    HANDLE marker = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
    return TRUE;
}
