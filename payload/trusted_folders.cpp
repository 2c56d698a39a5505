// Nobody else's code runs: the target directory, and every folder above it, must be changeable only by
// the user who started the launcher and by the accounts that rule the machine anyway. Windows loads an
// application's DLLs from its own folder first, so a target another account can write into (a version
// folder someone made first below C:\ProgramData, a folder beside the launcher on a shared drive, a
// {TEMP} of a service) runs whatever that account put there, with the rights of whoever started us.
//
// Two halves:
// - A check before anything is written into or started from the target: the target and each folder
//   above it, to the root of its volume, must be owned by a trusted account (an owner can always
//   rewrite the permissions); no entry on the target may let anyone else write, add files or folders,
//   delete, change permissions or take ownership, counting the entries that what is made inside would
//   inherit; no entry on a folder above may let anyone else delete or rename it, delete what is in it,
//   or change its permissions or owner. A folder this start creates is the user's by construction, so
//   only the folders that were there are checked: those found before unpacking, and any that another
//   process made on the way between that look and the launcher's own CreateDirectoryW.
// - The folders the launcher creates on the way to the target (and the target itself) get a protected
//   DACL at creation: the user, SYSTEM and the administrators with full control, inherited by what is
//   made inside (and the AppContainer's SID inside one, or the application could not read its files).
//   Where the system ignores the security attributes (Wine keeps its default mode), the same DACL is
//   set on the open handle right after.
//
// A volume that keeps no permissions (FAT, exFAT) cannot be checked: a portable application on a stick
// runs from it, and the trace says so. A build made with --accept-shared-target skips the check.
#include "payload.h"

#include <aclapi.h>
#include <sddl.h>
#include <string.h>
#include <wchar.h>

namespace {
enum : size_t { sid_capacity = SECURITY_MAX_SID_SIZE };

// The accounts trusted to change what the launcher runs, besides a domain's administrator groups.
struct trusted_accounts {
    bool ready;
    unsigned char user[sid_capacity];
    unsigned char app_container[sid_capacity];
    bool in_app_container;
    unsigned char system[sid_capacity];
    unsigned char administrators[sid_capacity];
    unsigned char trusted_installer[sid_capacity];
    unsigned char creator_owner[sid_capacity];
    unsigned char owner_rights[sid_capacity];
};
trusted_accounts accounts = {};

// The protected DACL of the folders the launcher makes: built once.
alignas(8) unsigned char private_acl[1024];
bool private_acl_ready = false;

// The folders on the way to the target that the check has seen: target_directory's first
// checked_length units (0: none yet). A folder longer than that which turns out to exist when the
// launcher goes to create it was made by someone else after the check, and is checked then.
size_t checked_length = 0;
bool check_done = false;

const DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// What others must not hold on the target (and so on what its entries would pass to new files and
// folders inside), and on a folder above it.
const DWORD forbidden_on_target = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;
const DWORD forbidden_above = DELETE | FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER;

bool well_known(WELL_KNOWN_SID_TYPE type, unsigned char *out) {
    DWORD size = sid_capacity;
    return CreateWellKnownSid(type, NULL, out, &size) != 0;
}

// NT SERVICE\TrustedInstaller, the owner of the system's own files.
void make_trusted_installer(unsigned char *out) {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    const DWORD parts[] = {80, 956008885u, 3418522649u, 1831038044u, 1853292631u, 2271478464u};
    InitializeSid(out, &nt, 6);
    for (DWORD i = 0; i < 6; ++i) *GetSidSubAuthority(out, i) = parts[i];
}

void prepare_accounts() {
    if (accounts.ready) return;
    accounts.ready = true;
    HANDLE token = NULL;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        alignas(8) unsigned char buffer[sizeof(TOKEN_USER) + sid_capacity];
        DWORD size = 0;
        if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
            CopySid(sid_capacity, accounts.user, reinterpret_cast<TOKEN_USER *>(buffer)->User.Sid);
        }
        DWORD is_container = 0;
        if (GetTokenInformation(token, TokenIsAppContainer, &is_container, sizeof is_container, &size) && is_container &&
            GetTokenInformation(token, TokenAppContainerSid, buffer, sizeof buffer, &size)) {
            PSID container = reinterpret_cast<TOKEN_APPCONTAINER_INFORMATION *>(buffer)->TokenAppContainer;
            accounts.in_app_container = container != NULL && CopySid(sid_capacity, accounts.app_container, container);
        }
        CloseHandle(token);
    }
    well_known(WinLocalSystemSid, accounts.system);
    well_known(WinBuiltinAdministratorsSid, accounts.administrators);
    well_known(WinCreatorOwnerSid, accounts.creator_owner);
    well_known(WinCreatorOwnerRightsSid, accounts.owner_rights);
    make_trusted_installer(accounts.trusted_installer);
}

bool same_sid(PSID sid, unsigned char *known) { return IsValidSid(known) && EqualSid(sid, known); }

// A domain's Domain Admins (RID 512) or Enterprise Admins (519): S-1-5-21-a-b-c-RID.
bool is_domain_administrators(PSID sid) {
    static const BYTE nt[6] = {0, 0, 0, 0, 0, 5};
    const SID_IDENTIFIER_AUTHORITY *authority = GetSidIdentifierAuthority(sid);
    if (memcmp(authority->Value, nt, 6) != 0 || *GetSidSubAuthorityCount(sid) != 5) return false;
    DWORD rid = *GetSidSubAuthority(sid, 4);
    return *GetSidSubAuthority(sid, 0) == 21 && (rid == 512 || rid == 519);
}

bool is_trusted(PSID sid) {
    if (sid == NULL || !IsValidSid(sid)) return false;
    prepare_accounts();
    // CREATOR OWNER and OWNER RIGHTS stand for the owner of what is made or checked, trusted already:
    // whoever makes a file in a folder needed the right to, which the check grants only the trusted.
    return same_sid(sid, accounts.user) || same_sid(sid, accounts.system) || same_sid(sid, accounts.administrators) ||
           same_sid(sid, accounts.trusted_installer) || same_sid(sid, accounts.creator_owner) ||
           same_sid(sid, accounts.owner_rights) || (accounts.in_app_container && same_sid(sid, accounts.app_container)) ||
           is_domain_administrators(sid);
}

// The SID of an allowing entry, or NULL when the entry allows nothing (denials, audits, labels).
PSID allowed_sid(const ACE_HEADER *header, DWORD *mask) {
    switch (header->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        const ACCESS_ALLOWED_ACE *ace = reinterpret_cast<const ACCESS_ALLOWED_ACE *>(header);
        *mask = ace->Mask;
        return const_cast<DWORD *>(&ace->SidStart);
    }
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE: {
        const ACCESS_ALLOWED_OBJECT_ACE *ace = reinterpret_cast<const ACCESS_ALLOWED_OBJECT_ACE *>(header);
        *mask = ace->Mask;
        const unsigned char *sid = reinterpret_cast<const unsigned char *>(&ace->ObjectType);
        if (ace->Flags & ACE_OBJECT_TYPE_PRESENT) sid += sizeof(GUID);
        if (ace->Flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) sid += sizeof(GUID);
        return const_cast<unsigned char *>(sid);
    }
    default:
        return NULL;
    }
}

// The refusal: one message, exit code 4, nothing written (a run-scoped build removes only what this
// start created, which is nothing of the application's yet).
[[noreturn]] void refuse(const wchar_t *folder, PSID who, DWORD error) {
    static wchar_t account[512];
    if (who != NULL) {
        wchar_t name[256], domain[256];
        DWORD name_size = 256, domain_size = 256;
        SID_NAME_USE use;
        wchar_t *text = NULL;
        if (LookupAccountSidW(NULL, who, name, &name_size, domain, &domain_size, &use)) {
            _snwprintf(account, 512, domain[0] != L'\0' ? L"%ls\\%ls" : L"%ls%ls", domain, name);
        } else if (ConvertSidToStringSidW(who, &text)) {
            _snwprintf(account, 512, L"%ls", text);
            LocalFree(text);
        } else {
            _snwprintf(account, 512, L"an account this launcher cannot name");
        }
        account[511] = L'\0';
    }
    trace_line("trust: refused %s", trace_text(folder));
    exit_untrusted_target(folder, who != NULL ? account : NULL, error);
}

void ensure_private_acl() {
    if (private_acl_ready) return;
    prepare_accounts();
    ACL *acl = reinterpret_cast<ACL *>(private_acl);
    InitializeAcl(acl, sizeof private_acl, ACL_REVISION);
    const DWORD inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    unsigned char *owners[] = {accounts.user, accounts.system, accounts.administrators,
                               accounts.in_app_container ? accounts.app_container : NULL};
    for (unsigned char *sid : owners) {
        if (sid != NULL && IsValidSid(sid)) AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, sid);
    }
    private_acl_ready = true;
}

// The length of the volume's root in path ("C:\", "\\server\share\", "\\?\C:\"), 0 when unknown.
size_t root_length(const wchar_t *path) {
    const wchar_t *p = path;
    if (wcsncmp(p, L"\\\\?\\", 4) == 0 || wcsncmp(p, L"\\\\.\\", 4) == 0) {
        p += 4;
        if (_wcsnicmp(p, L"UNC\\", 4) == 0) {
            p += 4;
        } else {
            return (p[0] != L'\0' && p[1] == L':' && p[2] == L'\\') ? static_cast<size_t>(p - path) + 3 : 0;
        }
    } else if (p[0] == L'\\' && p[1] == L'\\') {
        p += 2;
    } else {
        return (p[0] != L'\0' && p[1] == L':' && p[2] == L'\\') ? 3 : 0;
    }
    // Server and share.
    for (int part = 0; part < 2; ++part) {
        while (*p != L'\0' && *p != L'\\') ++p;
        if (*p == L'\0') return part == 1 ? static_cast<size_t>(p - path) : 0;
        ++p;
    }
    return static_cast<size_t>(p - path);
}

HANDLE open_folder(const wchar_t *path) {
    return CreateFileW(path, READ_CONTROL, share_all, NULL, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
}

// Checks one open folder; refuses when another account can change it.
void check_open_folder(HANDLE folder, const wchar_t *path, bool is_target) {
    PSID owner = NULL;
    PACL dacl = NULL;
    PSECURITY_DESCRIPTOR descriptor = NULL;
    // The descriptor is read in two steps, its size then its content: a folder whose permissions
    // another start changes in between (a launcher making the same target at the same moment) gives
    // "buffer too small". That is no reason to refuse it: it is read again.
    DWORD error = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < 8 && error == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        error = GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                NULL, &dacl, NULL, &descriptor);
    }
    if (error != ERROR_SUCCESS) refuse(path, NULL, error);
    PSID who = NULL;
    bool trusted = security_is_trusted(owner, dacl, is_target, &who);
    if (!trusted) {
        static unsigned char copy[sid_capacity];
        bool copied = who != NULL && CopySid(sid_capacity, copy, who);
        LocalFree(descriptor);
        refuse(path, copied ? copy : NULL, copied ? ERROR_SUCCESS : ERROR_INVALID_SID);
    }
    LocalFree(descriptor);
}

// Checks the folders of path from its first `length` units (the deepest, which is the target when
// deepest_is_target) up to the volume's root.
void check_chain(wchar_t *path, size_t length, bool deepest_is_target) {
    size_t root = root_length(path);
    if (root == 0) return;  // no volume to climb to: nothing this launcher can name
    bool first = true;
    for (;;) {
        wchar_t kept = path[length];
        path[length] = L'\0';
        HANDLE folder = open_folder(path);
        if (folder == INVALID_HANDLE_VALUE) refuse(path, NULL, GetLastError());
        check_open_folder(folder, path, first && deepest_is_target);
        CloseHandle(folder);
        path[length] = kept;
        first = false;
        if (length <= root) return;
        size_t cut = length;
        while (cut > root && path[cut - 1] != L'\\') --cut;
        length = cut > root ? cut - 1 : root;
    }
}

// target_directory without trailing backslashes (a root keeps its own).
size_t target_length() {
    size_t length = wcslen(target_directory);
    size_t root = root_length(target_directory);
    while (length > root && length > 3 && target_directory[length - 1] == L'\\') --length;
    return length;
}

// Whether path (without trailing backslashes) is the target directory or a folder above it.
bool on_the_way(const wchar_t *path, size_t *length_out) {
    size_t length = wcslen(path);
    while (length > 3 && path[length - 1] == L'\\') --length;
    size_t whole = target_length();
    if (length > whole || wcsncmp(path, target_directory, length) != 0) return false;
    if (length < whole && target_directory[length] != L'\\') return false;
    *length_out = length;
    return true;
}

bool accepting_shared_target() { return (torvex_launch_flags & launch_accept_shared_target) != 0; }
}  // namespace

bool security_is_trusted(PSID owner, const ACL *dacl, bool is_target, PSID *who) {
    *who = NULL;
    if (!is_trusted(owner)) {
        *who = owner;
        return false;
    }
    if (dacl == NULL) {  // no DACL at all: everyone may do everything
        static unsigned char everyone[sid_capacity];
        well_known(WinWorldSid, everyone);
        *who = everyone;
        return false;
    }
    GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    DWORD forbidden = is_target ? forbidden_on_target : forbidden_above;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER *header = NULL;
        if (!GetAce(const_cast<ACL *>(dacl), i, reinterpret_cast<void **>(&header))) return false;
        DWORD mask = 0;
        PSID sid = allowed_sid(header, &mask);
        if (sid == NULL) continue;
        // An entry only for what is made inside does not apply to a folder above; on the target it is
        // what every new file and folder of the application would get.
        if (!is_target && (header->AceFlags & INHERIT_ONLY_ACE)) continue;
        MapGenericMask(&mask, &mapping);
        if ((mask & forbidden) != 0 && !is_trusted(sid)) {
            *who = sid;
            return false;
        }
    }
    return true;
}

void check_target_folders() {
    check_done = true;
    if (accepting_shared_target()) {
        checked_length = target_length();
        trace_line("trust: the build accepts a shared target: not checked");
        return;
    }
    static wchar_t path[path_capacity];
    copy_wide(path, path_capacity, target_directory);
    size_t root = root_length(path);
    size_t length = target_length();
    if (root == 0) return;
    path[length] = L'\0';
    // The deepest folder that exists: the target, or the folder below which it will be made.
    HANDLE deepest = INVALID_HANDLE_VALUE;
    for (;;) {
        deepest = open_folder(path);
        if (deepest != INVALID_HANDLE_VALUE) break;
        DWORD error = GetLastError();
        // A folder the user may not even look at is not the user's. Any other failure (no such
        // folder, a name no folder can have) leaves it to be made, or to fail, when unpacking.
        if (error == ERROR_ACCESS_DENIED) refuse(path, NULL, error);
        if (length <= root) {
            // Not even the volume is there: unpacking fails with its own message.
            trace_line("trust: %s cannot be opened (error %lu): nothing to check", trace_text(path), error);
            return;
        }
        size_t cut = length;
        while (cut > root && path[cut - 1] != L'\\') --cut;
        length = cut > root ? cut - 1 : root;
        path[length] = L'\0';
    }
    DWORD flags = 0;
    if (GetVolumeInformationByHandleW(deepest, NULL, 0, NULL, NULL, &flags, NULL, 0) &&
        !(flags & FILE_PERSISTENT_ACLS)) {
        CloseHandle(deepest);
        checked_length = target_length();
        trace_line("trust: %s lies on a volume without permissions: nothing to check", trace_text(target_directory));
        return;
    }
    bool is_target = length == target_length();
    // The folders as named, each opened itself (a link as the link it is); then, when the system
    // resolves the deepest to another place (a link, a junction, another drive letter for the same
    // folder), the folders of that place too.
    static wchar_t final_path[path_capacity];
    DWORD final_length = GetFinalPathNameByHandleW(deepest, final_path, path_capacity, FILE_NAME_NORMALIZED);
    CloseHandle(deepest);
    check_chain(path, length, is_target);
    if (final_length > 0 && final_length < path_capacity) {
        wchar_t *resolved = final_path;
        if (wcsncmp(resolved, L"\\\\?\\UNC\\", 8) == 0) {
            resolved += 6;
            resolved[0] = L'\\';
        } else if (wcsncmp(resolved, L"\\\\?\\", 4) == 0 && resolved[5] == L':') {
            resolved += 4;
        }
        path[length] = L'\0';
        if (CompareStringOrdinal(resolved, -1, path, -1, TRUE) != CSTR_EQUAL) {
            size_t resolved_length = wcslen(resolved);
            size_t resolved_root = root_length(resolved);
            while (resolved_length > resolved_root && resolved[resolved_length - 1] == L'\\') --resolved_length;
            trace_line("trust: also checking where it leads, %s", trace_text(resolved));
            check_chain(resolved, resolved_length, is_target);
        }
    }
    checked_length = length;
    trace_line("trust: %s checked", trace_text(path));
}

bool create_launcher_directory(const wchar_t *path) {
    size_t length = 0;
    if (!on_the_way(path, &length)) return CreateDirectoryW(path, NULL) != 0;
    ensure_private_acl();
    ACL *acl = reinterpret_cast<ACL *>(private_acl);
    SECURITY_DESCRIPTOR descriptor;
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE);
    SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};
    if (!CreateDirectoryW(path, &attributes)) return false;
    // Set again through the handle: a system that ignored the attributes gave the folder its default
    // permissions, which may let others in.
    HANDLE folder = CreateFileW(path, READ_CONTROL | WRITE_DAC, share_all, NULL, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    DWORD error = folder == INVALID_HANDLE_VALUE
                      ? GetLastError()
                      : SetSecurityInfo(folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                        NULL, NULL, acl, NULL);
    if (folder != INVALID_HANDLE_VALUE) CloseHandle(folder);
    if (error != ERROR_SUCCESS) trace_line("trust: the permissions of %s could not be set (error %lu)", trace_text(path), error);
    SetLastError(ERROR_SUCCESS);
    return true;
}

void check_directory_found_on_the_way(const wchar_t *path) {
    size_t length = 0;
    if (!check_done || accepting_shared_target() || !on_the_way(path, &length) || length <= checked_length) return;
    // It was missing when the check looked, and someone else made it since.
    static wchar_t copy[path_capacity];
    copy_wide(copy, path_capacity, path);
    copy[length] = L'\0';
    HANDLE folder = open_folder(copy);
    if (folder == INVALID_HANDLE_VALUE) refuse(copy, NULL, GetLastError());
    trace_line("trust: %s appeared since the check", trace_text(copy));
    check_open_folder(folder, copy, length == target_length());
    CloseHandle(folder);
    checked_length = length;
}
