// The place of an elevated start's own: a folder in the system's temporary folder that only it made,
// for what such a start must write outside its cache (the splash's feedback file, a run-scoped {TEMP}
// target). The system's temporary folder lets every user add folders, so a name anyone can guess
// ({PID} gives about 16,384) can be taken in advance by another account, or by an unelevated program
// of the same user, to make the administrator write or run where they decide. So the name carries 128
// bits from the system's generator, the folder is made exclusively (a folder already there is never
// used: another name is drawn), owned by the administrators with a protected DACL for SYSTEM and them
// alone, and held open without delete sharing for the whole start, so that nobody can rename it away
// and put another in its place. It is removed through that same handle when the start ends, if empty.
#include "payload.h"

#include <aclapi.h>
#include <stdio.h>
#include <wchar.h>

bool system_random(void *out, unsigned long size) {
    // The system's generator, loaded from the system folder only: the library is no known DLL, so an
    // import of it could be resolved from the launcher's own folder first.
    typedef LONG(WINAPI * generate_function)(void *, unsigned char *, ULONG, ULONG);
    static generate_function generate = NULL;
    if (generate == NULL) {
        HMODULE library = LoadLibraryExW(L"bcrypt.dll", NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (library == NULL) return false;
        generate = reinterpret_cast<generate_function>(reinterpret_cast<void (*)()>(GetProcAddress(library, "BCryptGenRandom")));
        if (generate == NULL) return false;
    }
    const ULONG use_system_preferred_rng = 0x2;  // BCRYPT_USE_SYSTEM_PREFERRED_RNG
    return generate(NULL, static_cast<unsigned char *>(out), size, use_system_preferred_rng) == 0;
}

namespace {
wchar_t place_path[path_capacity];
HANDLE place_handle = INVALID_HANDLE_VALUE;
bool place_tried = false;
SRWLOCK place_lock = SRWLOCK_INIT;

bool make_place_named(const wchar_t *path) {
    alignas(8) unsigned char system[SECURITY_MAX_SID_SIZE], administrators[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof system;
    if (!CreateWellKnownSid(WinLocalSystemSid, NULL, system, &size)) return false;
    size = sizeof administrators;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, NULL, administrators, &size)) return false;
    alignas(8) static unsigned char acl_buffer[256];
    ACL *acl = reinterpret_cast<ACL *>(acl_buffer);
    const DWORD inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    if (!InitializeAcl(acl, sizeof acl_buffer, ACL_REVISION) ||
        !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, system) ||
        !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, administrators)) {
        return false;
    }
    SECURITY_DESCRIPTOR descriptor;
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE);
    SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    SetSecurityDescriptorOwner(&descriptor, administrators, FALSE);
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};
    // Exclusive: fails on anything already there, a link or a junction included.
    if (!CreateDirectoryW(path, &attributes)) return false;
    HANDLE folder = CreateFileW(path, DELETE | READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_LIST_DIRECTORY,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (folder == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(folder, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        CloseHandle(folder);
        return false;
    }
    // Again through the handle: a system that ignored the attributes gave the folder its default ones.
    DWORD what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION;
    DWORD error = SetSecurityInfo(folder, SE_FILE_OBJECT, what, administrators, NULL, acl, NULL);
    if (error != ERROR_SUCCESS) trace_line("own place: the permissions of %s could not be set (error %lu)", trace_text(path), error);
    place_handle = folder;
    return true;
}
}  // namespace

bool own_place(wchar_t *out, size_t capacity) {
    AcquireSRWLockExclusive(&place_lock);
    if (!place_tried) {
        place_tried = true;
        wchar_t windows[MAX_PATH];
        UINT length = GetSystemWindowsDirectoryW(windows, MAX_PATH);
        for (int attempt = 0; length > 0 && length < MAX_PATH && attempt < 8 && place_handle == INVALID_HANDLE_VALUE; ++attempt) {
            unsigned char bits[16];
            if (!system_random(bits, sizeof bits)) break;
            wchar_t name[40];
            wchar_t *p = name;
            for (unsigned char b : bits) p += _snwprintf(p, 3, L"%02x", b);
            *p = L'\0';
            wide_text text = wide_text_over(place_path, path_capacity);
            wide_text_append(&text, windows);
            while (text.length > 0 && place_path[text.length - 1] == L'\\') place_path[--text.length] = L'\0';
            wide_text_append(&text, L"\\Temp\\torvex-");
            wide_text_append(&text, name);
            if (make_place_named(place_path)) {
                trace_line("own place %s made", trace_text(place_path));
            } else {
                trace_line("own place %s cannot be made (error %lu)", trace_text(place_path), GetLastError());
            }
        }
        if (place_handle == INVALID_HANDLE_VALUE) place_path[0] = L'\0';
    }
    bool made = place_handle != INVALID_HANDLE_VALUE && wcslen(place_path) < capacity;
    if (made) copy_wide(out, capacity, place_path);
    ReleaseSRWLockExclusive(&place_lock);
    return made;
}

void remove_own_place() {
    AcquireSRWLockExclusive(&place_lock);
    if (place_handle != INVALID_HANDLE_VALUE) {
        // Through the handle that made it: the very folder, whatever its path now leads to. What the
        // application left inside stays, and so does the folder then.
        FILE_DISPOSITION_INFO disposition = {TRUE};
        if (SetFileInformationByHandle(place_handle, FileDispositionInfo, &disposition, sizeof disposition)) {
            trace_line("own place %s removed", trace_text(place_path));
        } else {
            trace_line("own place %s kept (error %lu)", trace_text(place_path), GetLastError());
        }
        CloseHandle(place_handle);
        place_handle = INVALID_HANDLE_VALUE;
    }
    ReleaseSRWLockExclusive(&place_lock);
}
