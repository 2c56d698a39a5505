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
// An elevated start ("Run as administrator": the full token of a split pair) shares the user's account
// with every program the user runs without those rights, and those can change whatever the account
// can. There the user's own account is another account: only SYSTEM, the administrators,
// TrustedInstaller and the machine's domain administrators are trusted, and the folders the launcher
// makes get a DACL for SYSTEM and the administrators alone, owned by the administrators.
//
// The rule follows how Windows keeps permissions: a volume's root cannot be deleted or renamed, so
// DELETE on it means nothing (Windows 8 and later give "Authenticated Users: Modify" on the root of
// every drive they format); Domain Admins and Enterprise Admins count only for the machine's own
// domain and its forest's root (asked of the local security authority, and only when such an
// account turns up): a foreign domain's administrators rule nothing here.
//
// A volume that keeps no permissions (FAT, exFAT) cannot be checked: a portable application on a stick
// runs from it when the target as named lies there, and the trace says so. Reached through a link from
// a volume that keeps them, the link decides: it must be the user's own (one another account made
// could lead anywhere, a planted DLL included). An elevated start runs from no such volume: everyone
// can write there. A path whose root the check cannot read (\\?\GLOBALROOT\..., \\?\Volume{...}\...)
// is checked as the system resolves its root; when that fails, the start is refused: never unchecked.
// A build made with --accept-shared-target skips the check.
#include "payload.h"

#include "../templates/templates.h"

#include <aclapi.h>
#include <ntsecapi.h>
#include <sddl.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

namespace {
enum : size_t { sid_capacity = SECURITY_MAX_SID_SIZE };

// The accounts trusted to change what the launcher runs, besides a domain's administrator groups.
struct trusted_accounts {
    bool ready;
    unsigned char system[sid_capacity];
    unsigned char administrators[sid_capacity];
    unsigned char trusted_installer[sid_capacity];
    unsigned char creator_owner[sid_capacity];
    unsigned char owner_rights[sid_capacity];
    unsigned char creator_group[sid_capacity];
    unsigned char everyone[sid_capacity];
    // The machine's domain and its forest's root domain, asked for once, when a domain's
    // administrator group first turns up (most machines never ask).
    bool domain_asked;
    bool has_domain, has_forest_root;
    unsigned char domain[sid_capacity];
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
    well_known(WinLocalSystemSid, accounts.system);
    well_known(WinBuiltinAdministratorsSid, accounts.administrators);
    well_known(WinCreatorOwnerSid, accounts.creator_owner);
    well_known(WinCreatorOwnerRightsSid, accounts.owner_rights);
    well_known(WinCreatorGroupSid, accounts.creator_group);
    well_known(WinWorldSid, accounts.everyone);
    make_trusted_installer(accounts.trusted_installer);
}

// The machine's domain, from the local security authority: none for a machine in a workgroup, and
// the forest's root only when the machine's domain is that root (a child domain's forest root cannot
// be learnt without asking the network, so its Enterprise Admins are not trusted).
void ask_for_domain() {
    if (accounts.domain_asked) return;
    accounts.domain_asked = true;
    LSA_OBJECT_ATTRIBUTES attributes = {};
    LSA_HANDLE policy = NULL;
    if (LsaOpenPolicy(NULL, &attributes, POLICY_VIEW_LOCAL_INFORMATION, &policy) != 0) return;
    POLICY_DNS_DOMAIN_INFO *info = NULL;
    if (LsaQueryInformationPolicy(policy, PolicyDnsDomainInformation, reinterpret_cast<void **>(&info)) == 0 && info != NULL) {
        if (info->Sid != NULL && IsValidSid(info->Sid) && CopySid(sid_capacity, accounts.domain, info->Sid)) {
            accounts.has_domain = true;
            const LSA_UNICODE_STRING &name = info->DnsDomainName, &forest = info->DnsForestName;
            accounts.has_forest_root = name.Length > 0 && name.Length == forest.Length &&
                                       CompareStringOrdinal(name.Buffer, name.Length / 2, forest.Buffer, forest.Length / 2,
                                                            TRUE) == CSTR_EQUAL;
        }
        LsaFreeMemory(info);
    }
    LsaClose(policy);
}

trust_rule rule_of_this_start() {
    prepare_accounts();
    trust_rule rule = {};
    rule.user = start_user_sid();
    rule.elevated = start_is_elevated();
    // An elevated start trusts no container of the user's either.
    rule.app_container = rule.elevated ? NULL : start_app_container_sid();
    rule.logon = start_logon_sid();
    return rule;
}

bool same_sid(PSID sid, const void *known) {
    return known != NULL && IsValidSid(const_cast<void *>(known)) && EqualSid(sid, const_cast<void *>(known));
}

// A domain's Domain Admins (RID 512) or Enterprise Admins (519), S-1-5-21-a-b-c-RID: the RID, or 0.
DWORD domain_administrators_rid(PSID sid) {
    static const BYTE nt[6] = {0, 0, 0, 0, 0, 5};
    const SID_IDENTIFIER_AUTHORITY *authority = GetSidIdentifierAuthority(sid);
    if (memcmp(authority->Value, nt, 6) != 0 || *GetSidSubAuthorityCount(sid) != 5) return 0;
    DWORD rid = *GetSidSubAuthority(sid, 4);
    return *GetSidSubAuthority(sid, 0) == 21 && (rid == 512 || rid == 519) ? rid : 0;
}

// Whether sid is that group of the given domain (S-1-5-21-a-b-c).
bool in_domain(PSID sid, PSID domain) {
    if (domain == NULL || !IsValidSid(domain) || *GetSidSubAuthorityCount(domain) != 4) return false;
    if (memcmp(GetSidIdentifierAuthority(sid), GetSidIdentifierAuthority(domain), sizeof(SID_IDENTIFIER_AUTHORITY)) != 0) {
        return false;
    }
    for (DWORD i = 0; i < 4; ++i) {
        if (*GetSidSubAuthority(sid, i) != *GetSidSubAuthority(domain, i)) return false;
    }
    return true;
}

bool is_trusted(const trust_rule &rule, PSID sid) {
    if (sid == NULL || !IsValidSid(sid)) return false;
    prepare_accounts();
    // CREATOR OWNER and OWNER RIGHTS stand for the owner of what is made or checked, trusted already:
    // whoever makes a file in a folder needed the right to, which the check grants only the trusted.
    if (same_sid(sid, accounts.system) || same_sid(sid, accounts.administrators) ||
        same_sid(sid, accounts.trusted_installer) || same_sid(sid, accounts.creator_owner) ||
        same_sid(sid, accounts.owner_rights)) {
        return true;
    }
    // Elevated, the user's account is also that of every unelevated program of the user.
    if (!rule.elevated && (same_sid(sid, rule.user) || same_sid(sid, rule.app_container))) return true;
    DWORD rid = domain_administrators_rid(sid);
    if (rid == 512) return in_domain(sid, rule.domain);
    if (rid == 519) return in_domain(sid, rule.forest_root);
    return false;
}

// What one entry of a DACL does: grant (allowing types, and every type this rule does not know, whose
// effect it cannot judge: a compound entry, a future type), deny, or nothing (audits, alarms, labels,
// attributes and policies, which a DACL may carry but which grant no access).
enum entry_effect { entry_grants, entry_denies, entry_inert };

entry_effect effect_of(const ACE_HEADER *header) {
    switch (header->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
        return entry_grants;
    case ACCESS_DENIED_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_ACE_TYPE:
    case ACCESS_DENIED_OBJECT_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
        return entry_denies;
    case SYSTEM_AUDIT_ACE_TYPE:
    case SYSTEM_ALARM_ACE_TYPE:
    case SYSTEM_AUDIT_OBJECT_ACE_TYPE:
    case SYSTEM_ALARM_OBJECT_ACE_TYPE:
    case SYSTEM_AUDIT_CALLBACK_ACE_TYPE:
    case SYSTEM_ALARM_CALLBACK_ACE_TYPE:
    case SYSTEM_AUDIT_CALLBACK_OBJECT_ACE_TYPE:
    case SYSTEM_ALARM_CALLBACK_OBJECT_ACE_TYPE:
    case 0x11:  // mandatory label
    case 0x12:  // resource attribute
    case 0x13:  // scoped policy id
    case 0x14:  // process trust label
    case 0x15:  // access filter
        return entry_inert;
    default:
        return entry_grants;
    }
}

// The SID and mask of an allowing or denying entry of a known type; NULL for any other entry.
PSID entry_sid(const ACE_HEADER *header, DWORD *mask) {
    switch (header->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
    case ACCESS_DENIED_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_ACE_TYPE: {
        const ACCESS_ALLOWED_ACE *ace = reinterpret_cast<const ACCESS_ALLOWED_ACE *>(header);
        *mask = ace->Mask;
        return const_cast<DWORD *>(&ace->SidStart);
    }
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
    case ACCESS_DENIED_OBJECT_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE: {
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

// The SID of an allowing entry, or NULL when the entry allows nothing (denials, audits, labels).
PSID allowed_sid(const ACE_HEADER *header, DWORD *mask) {
    return effect_of(header) == entry_grants ? entry_sid(header, mask) : NULL;
}

// The rule of this start, with the machine's domain once a domain's administrators turn up.
trust_rule rule_for(PSID owner, const ACL *dacl) {
    trust_rule rule = rule_of_this_start();
    bool domain_group = owner != NULL && IsValidSid(owner) && domain_administrators_rid(owner) != 0;
    for (DWORD i = 0; dacl != NULL && !domain_group && i < dacl->AceCount; ++i) {
        ACE_HEADER *header = NULL;
        if (!GetAce(const_cast<ACL *>(dacl), i, reinterpret_cast<void **>(&header))) break;
        DWORD mask = 0;
        PSID sid = allowed_sid(header, &mask);
        domain_group = sid != NULL && IsValidSid(sid) && domain_administrators_rid(sid) != 0;
    }
    if (domain_group) {
        ask_for_domain();
        rule.domain = accounts.has_domain ? static_cast<PSID>(accounts.domain) : NULL;
        rule.forest_root = accounts.has_domain && accounts.has_forest_root ? static_cast<PSID>(accounts.domain) : NULL;
    }
    return rule;
}

// The refusal: one message, exit code 4, nothing written (a run-scoped build removes only what this
// start created, which is nothing of the application's yet). `without_rights`: an elevated start, and
// the account is one that programs without administrator rights have (the user's, or everyone's on a
// volume without permissions).
[[noreturn]] void refuse(const wchar_t *folder, PSID who, DWORD error, bool without_rights) {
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
    exit_untrusted_target(folder, who != NULL ? account : NULL, error, without_rights);
}

// What a verdict's refusal says, with the account copied out of the descriptor it points into (freed
// before the refusal ends the process); in an elevated start, whether the account is the user's own
// (or everyone's): a folder the user may change without administrator rights.
struct refusal {
    PSID who;
    DWORD error;
    bool without_rights;
};
refusal refusal_of(const trust_rule &rule, const chain_verdict &verdict) {
    static unsigned char copy[sid_capacity];
    if (verdict.who == NULL || !CopySid(sid_capacity, copy, verdict.who)) {
        return refusal{NULL, verdict.error != 0 ? verdict.error : ERROR_INVALID_SID, false};
    }
    return refusal{copy, ERROR_SUCCESS, rule.elevated && (same_sid(copy, rule.user) || same_sid(copy, accounts.everyone))};
}

[[noreturn]] void refuse(const wchar_t *folder, const refusal &why) { refuse(folder, why.who, why.error, why.without_rights); }

void ensure_private_acl() {
    if (private_acl_ready) return;
    prepare_accounts();
    ACL *acl = reinterpret_cast<ACL *>(private_acl);
    InitializeAcl(acl, sizeof private_acl, ACL_REVISION);
    const DWORD inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    // Elevated, the user is left out: the elevated application still has full control through the
    // administrators, and the user's unelevated programs get none.
    trust_rule rule = rule_of_this_start();
    PSID owners[] = {rule.elevated ? NULL : rule.user, accounts.system, accounts.administrators, rule.app_container};
    for (PSID sid : owners) {
        if (sid != NULL && IsValidSid(sid)) AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, sid);
    }
    private_acl_ready = true;
}

HANDLE open_folder(const wchar_t *path) {
    return CreateFileW(path, READ_CONTROL, share_all, NULL, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
}

bool volume_keeps_permissions(HANDLE folder) {
    DWORD flags = 0;
    // A volume that cannot say is taken as one that keeps them: its folders are then checked.
    return !GetVolumeInformationByHandleW(folder, NULL, 0, NULL, NULL, &flags, NULL, 0) || (flags & FILE_PERSISTENT_ACLS);
}

// The descriptor of an open folder, read in two steps, its size then its content: a folder whose
// permissions another start changes in between (a launcher making the same target at the same
// moment) gives "buffer too small". That is no reason to refuse it: it is read again.
DWORD read_security(HANDLE folder, PSID *owner, const ACL **read_dacl, PSECURITY_DESCRIPTOR *descriptor) {
    PACL dacl = NULL;
    DWORD error = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < 8 && error == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        error = GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, owner, NULL,
                                &dacl, NULL, descriptor);
    }
    *read_dacl = dacl;
    return error;
}

// What the system says of each folder of one chain, deepest first, up to the volume's root.
folder_report chain_reports[path_capacity / 2];
PSECURITY_DESCRIPTOR chain_descriptors[path_capacity / 2];
size_t chain_offsets[path_capacity / 2];

void free_chain(size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (chain_descriptors[i] != NULL) LocalFree(chain_descriptors[i]);
        chain_descriptors[i] = NULL;
    }
}

// What the system says of the folders of path from its first `length` units (the deepest) up to the
// volume's root, whose length is root, into chain_reports; their count. each_volume: the deepest lies
// on a volume without permissions, so each folder is asked which kind of volume it lies on.
size_t collect_chain(wchar_t *path, size_t length, size_t root, bool deepest_keeps_permissions, bool each_volume) {
    size_t count = 0;
    for (;;) {
        wchar_t kept = path[length];
        path[length] = L'\0';
        folder_report &report = chain_reports[count];
        report = folder_report{};
        chain_descriptors[count] = NULL;
        chain_offsets[count] = length;
        HANDLE folder = open_folder(path);
        if (folder == INVALID_HANDLE_VALUE) {
            report.error = GetLastError();
        } else {
            report.error = read_security(folder, &report.owner, &report.dacl, &chain_descriptors[count]);
            report.keeps_permissions = each_volume ? volume_keeps_permissions(folder) : deepest_keeps_permissions;
            // Whether it is a link matters only where the chain leaves a volume that keeps permissions.
            BY_HANDLE_FILE_INFORMATION info;
            report.link = each_volume && GetFileInformationByHandle(folder, &info) &&
                          (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
            CloseHandle(folder);
        }
        report.volume_root = length <= root;
        path[length] = kept;
        ++count;
        if (length <= root) break;
        size_t cut = length;
        while (cut > root && path[cut - 1] != L'\\') --cut;
        length = cut > root ? cut - 1 : root;
    }
    return count;
}

// The rule of this start for a collected chain, with the machine's domain asked for when a domain's
// group turns up.
trust_rule rule_for_chain(size_t count) {
    trust_rule rule = rule_of_this_start();
    for (size_t i = 0; i < count; ++i) {
        trust_rule with_domain = rule_for(chain_reports[i].owner, chain_reports[i].dacl);
        if (with_domain.domain != NULL || with_domain.forest_root != NULL) rule = with_domain;
    }
    return rule;
}

// Checks the folders of path from its first `length` units (the deepest, which is the target when
// deepest_is_target) up to the volume's root, and refuses the start unless they pass.
void check_chain(wchar_t *path, size_t length, size_t root, bool deepest_is_target, bool deepest_keeps_permissions,
                 bool each_volume) {
    size_t count = collect_chain(path, length, root, deepest_keeps_permissions, each_volume);
    trust_rule rule = rule_for_chain(count);
    chain_verdict verdict = judge_chain(rule, chain_reports, count, deepest_is_target);
    if (verdict.trusted) {
        if (verdict.unchecked_volume) {
            trace_line("trust: %s lies on a volume without permissions: nothing to check", trace_text(path));
        }
        free_chain(count);
        return;
    }
    refusal why = refusal_of(rule, verdict);
    free_chain(count);
    path[chain_offsets[verdict.folder]] = L'\0';
    refuse(path, why);
}

// target_directory without trailing backslashes (a root keeps its own).
size_t target_length() {
    size_t length = wcslen(target_directory);
    size_t root = volume_root_length(target_directory);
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

// A system's final path as a path the check can climb: "\\?\C:\x" as "C:\x", "\\?\UNC\s\h" as "\\s\h".
wchar_t *climbable(wchar_t *final_path) {
    if (wcsncmp(final_path, L"\\\\?\\UNC\\", 8) == 0) {
        final_path += 6;
        final_path[0] = L'\\';
    } else if (wcsncmp(final_path, L"\\\\?\\", 4) == 0 && final_path[4] != L'\0' && final_path[5] == L':') {
        final_path += 4;
    }
    return final_path;
}

// A path whose root this check cannot read (\\?\GLOBALROOT\Device\HarddiskVolume2\..., \\?\Volume{...}\...):
// its root is the shortest leading part that opens as a folder and that the system resolves to a root
// it names with a drive letter or a share. Rewrites path (of `*length` units) with that root spelled
// so; false when there is none.
bool resolve_unread_root(wchar_t *path, size_t *length) {
    static wchar_t prefix[path_capacity], final_path[path_capacity], rewritten[path_capacity];
    for (size_t cut = 4; cut <= *length; ++cut) {
        if (cut < *length && path[cut] != L'\\') continue;
        wmemcpy(prefix, path, cut);
        prefix[cut] = L'\\';
        prefix[cut + 1] = L'\0';
        HANDLE folder = open_folder(prefix);
        if (folder == INVALID_HANDLE_VALUE) continue;
        DWORD final_length = GetFinalPathNameByHandleW(folder, final_path, path_capacity, FILE_NAME_NORMALIZED);
        CloseHandle(folder);
        if (final_length == 0 || final_length >= path_capacity) continue;
        wchar_t *root = climbable(final_path);
        size_t root_units = volume_root_length(root);
        if (root_units == 0 || root_units != wcslen(root)) continue;  // not a volume's root: look further
        wide_text text = wide_text_over(rewritten, path_capacity);
        wide_text_append(&text, root);
        if (cut + 1 < *length) wide_text_append(&text, path + cut + 1);
        copy_wide(path, path_capacity, rewritten);
        *length = text.length;
        while (*length > root_units && path[*length - 1] == L'\\') path[--*length] = L'\0';
        return true;
    }
    return false;
}
}  // namespace

size_t volume_root_length(const wchar_t *path) {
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
        const wchar_t *start = p;
        while (*p != L'\0' && *p != L'\\') ++p;
        if (p == start) return 0;  // "\\\\" or "\\server\\": no name
        if (*p == L'\0') return part == 1 ? static_cast<size_t>(p - path) : 0;
        ++p;
    }
    return static_cast<size_t>(p - path);
}

namespace {
// The rights that denials earlier in the DACL take away from a grant to sid, entry `index`, with the
// given flags: Windows reads a DACL in order and stops at the first entry that decides a right, so a
// denial before a grant wins. Only denials that reach every holder of the grant count: to the same
// SID or to Everyone, applying wherever the grant applies (here, and, on the target, to what is made
// inside as far as the grant is inherited).
DWORD denied_before(const ACL *dacl, DWORD index, PSID sid, BYTE grant_flags, folder_role role, GENERIC_MAPPING *mapping) {
    DWORD denied = 0;
    const BYTE inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    for (DWORD i = 0; i < index; ++i) {
        ACE_HEADER *header = NULL;
        if (!GetAce(const_cast<ACL *>(dacl), i, reinterpret_cast<void **>(&header))) return 0;
        if (effect_of(header) != entry_denies) continue;
        DWORD mask = 0;
        PSID denied_sid = entry_sid(header, &mask);
        if (denied_sid == NULL || !IsValidSid(denied_sid)) continue;
        if (!EqualSid(denied_sid, sid) && !same_sid(denied_sid, accounts.everyone)) continue;
        // A callback or object denial depends on conditions the rule cannot see.
        if (header->AceType != ACCESS_DENIED_ACE_TYPE) continue;
        BYTE flags = header->AceFlags;
        bool here = !(flags & INHERIT_ONLY_ACE);
        if (!here && !(grant_flags & INHERIT_ONLY_ACE)) continue;
        if (role == role_target && ((grant_flags & inherit) & ~(flags & inherit)) != 0) continue;
        if (role == role_target && (grant_flags & inherit) && (flags & NO_PROPAGATE_INHERIT_ACE) &&
            !(grant_flags & NO_PROPAGATE_INHERIT_ACE)) {
            continue;
        }
        if (role == role_above && !here) continue;
        MapGenericMask(&mask, mapping);
        denied |= mask;
    }
    return denied;
}
}  // namespace

bool security_is_trusted(const trust_rule &rule, PSID owner, const ACL *dacl, folder_role role, bool volume_root, PSID *who) {
    *who = NULL;
    // The logon SID of this session as owner (what some tools and services give what they make for
    // the user): held by the user's own programs of this logon alone, so as good as the user, and
    // likewise not trusted in an elevated start, whose unelevated twin holds it too.
    bool owned_by_logon = owner != NULL && IsValidSid(owner) && !rule.elevated && same_sid(owner, rule.logon);
    if (!owned_by_logon && !is_trusted(rule, owner)) {
        *who = owner;
        return false;
    }
    prepare_accounts();
    if (dacl == NULL) {  // no DACL at all: everyone may do everything
        *who = accounts.everyone;
        return false;
    }
    GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    DWORD forbidden = role == role_target ? forbidden_on_target : forbidden_above;
    // A volume's root cannot be deleted or renamed, whoever may ask to.
    if (volume_root) forbidden &= ~static_cast<DWORD>(DELETE);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER *header = NULL;
        if (!GetAce(const_cast<ACL *>(dacl), i, reinterpret_cast<void **>(&header))) return false;
        if (effect_of(header) != entry_grants) continue;
        DWORD mask = 0;
        PSID sid = entry_sid(header, &mask);
        // A type this rule cannot read may grant anything to anyone: nobody to name, the permissions
        // cannot be judged.
        if (sid == NULL || !IsValidSid(sid)) return false;
        // An entry only for what is made inside does not apply to a folder above; on the target it is
        // what every new file and folder of the application would get.
        if (role == role_above && (header->AceFlags & INHERIT_ONLY_ACE)) continue;
        // CREATOR GROUP in an entry that applies here stands for no one: no token holds it. Inherited
        // by what is made inside, it becomes the creator's primary group, and that counts.
        if (!(header->AceFlags & INHERIT_ONLY_ACE) && same_sid(sid, accounts.creator_group) &&
            (role == role_above || !(header->AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)))) {
            continue;
        }
        MapGenericMask(&mask, &mapping);
        mask &= ~denied_before(dacl, i, sid, header->AceFlags, role, &mapping);
        if ((mask & forbidden) != 0 && !is_trusted(rule, sid)) {
            *who = sid;
            return false;
        }
    }
    return true;
}

chain_verdict judge_chain(const trust_rule &rule, const folder_report *folders, size_t count, bool deepest_is_target) {
    chain_verdict verdict = {};
    prepare_accounts();
    if (count == 0) return verdict;  // nothing named: refused
    verdict.trusted = true;
    // The target as named lies on a volume that keeps no permissions (a stick, an ISO): nothing there
    // can be checked, and a portable application runs from it; but everyone can write there, so
    // never with administrator rights the others lack.
    const folder_report &root = folders[count - 1];
    bool named_volume_unchecked = root.error == 0 && !root.keeps_permissions;
    for (size_t i = 0; i < count; ++i) {
        const folder_report &f = folders[i];
        if (f.error != 0) {
            verdict = chain_verdict{false, i, NULL, f.error, false};
            return verdict;
        }
        if (!f.keeps_permissions) {
            if (rule.elevated) {
                verdict = chain_verdict{false, i, accounts.everyone, 0, false};
                return verdict;
            }
            if (named_volume_unchecked) {
                verdict.unchecked_volume = true;
                continue;
            }
            // Reached from a volume that keeps permissions: the nearest folder above on such a volume is
            // the link that led here, and only a link of the user's own may lead where nothing is checked.
            size_t above = i + 1;
            while (above < count && folders[above].error == 0 && !folders[above].keeps_permissions) ++above;
            if (above == count || folders[above].error != 0) continue;  // that folder reports its own failure
            const folder_report &link = folders[above];
            if (!link.link || link.owner == NULL || !IsValidSid(link.owner) || !same_sid(link.owner, rule.user)) {
                verdict = chain_verdict{false, above, link.owner != NULL ? link.owner : accounts.everyone, 0, false};
                return verdict;
            }
            verdict.unchecked_volume = true;
            continue;
        }
        PSID who = NULL;
        folder_role role = i == 0 && deepest_is_target ? role_target : role_above;
        if (!security_is_trusted(rule, f.owner, f.dacl, role, f.volume_root, &who)) {
            verdict = chain_verdict{false, i, who, who == NULL ? static_cast<DWORD>(ERROR_INVALID_SID) : 0u, false};
            return verdict;
        }
    }
    return verdict;
}

void check_target_folders() {
    claim_elevated_cache();
    check_done = true;
    if (accepting_shared_target()) {
        checked_length = target_length();
        trace_line("trust: the build accepts a shared target: not checked");
        return;
    }
    if (start_is_elevated()) {
        trace_line("trust: an elevated start: only SYSTEM, the administrators and TrustedInstaller are trusted");
    } else if (start_made_ordinary_by_wine()) {
        trace_line("trust: under Wine, where elevation separates nothing, an ordinary start (TORVEX_WINE_ELEVATION=1 asks for the elevated rules)");
    }
    static wchar_t path[path_capacity];
    copy_wide(path, path_capacity, target_directory);
    size_t length = target_length();
    path[length] = L'\0';
    size_t root = volume_root_length(path);
    if (root == 0) {
        // Never unchecked: the chain is climbed as the system names the root, or the start is refused.
        if (!resolve_unread_root(path, &length)) refuse(target_directory, NULL, ERROR_BAD_PATHNAME, false);
        root = volume_root_length(path);
        trace_line("trust: its root resolves to %s", trace_text(path));
    }
    size_t named_length = length;
    // The deepest folder that exists: the target, or the folder below which it will be made.
    HANDLE deepest = INVALID_HANDLE_VALUE;
    for (;;) {
        deepest = open_folder(path);
        if (deepest != INVALID_HANDLE_VALUE) break;
        DWORD error = GetLastError();
        // A folder the user may not even look at is not the user's. Any other failure (no such
        // folder, a name no folder can have) leaves it to be made, or to fail, when unpacking.
        if (error == ERROR_ACCESS_DENIED) refuse(path, NULL, error, false);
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
    bool keeps_permissions = volume_keeps_permissions(deepest);
    bool is_target = length == named_length;
    // The folders as named, each opened itself (a link as the link it is); then, when the system
    // resolves the deepest to another place (a link, a junction, another drive letter for the same
    // folder), the folders of that place too.
    // Where it leads is asked of the folder opened through its links: the deepest folder opened as the
    // link it is names only itself, and a junction or link there would lead on unchecked.
    static wchar_t final_path[path_capacity];
    HANDLE followed = CreateFileW(path, READ_CONTROL, share_all, NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    DWORD final_length = 0;
    bool leads_to_permissions = keeps_permissions;
    if (followed != INVALID_HANDLE_VALUE) {
        final_length = GetFinalPathNameByHandleW(followed, final_path, path_capacity, FILE_NAME_NORMALIZED);
        leads_to_permissions = volume_keeps_permissions(followed);
        CloseHandle(followed);
    } else {
        final_length = GetFinalPathNameByHandleW(deepest, final_path, path_capacity, FILE_NAME_NORMALIZED);
    }
    check_chain(path, length, root, is_target, keeps_permissions, !keeps_permissions);
    if (keeps_permissions && !leads_to_permissions) {
        // A link onto a volume that keeps no permissions: there the link decides, as for any chain
        // that leaves such a volume (only the user's own link, never in an elevated start).
        folder_report pair[2] = {};
        PSECURITY_DESCRIPTOR descriptor = NULL;
        pair[1].error = read_security(deepest, &pair[1].owner, &pair[1].dacl, &descriptor);
        pair[1].keeps_permissions = true;
        pair[1].link = true;
        trust_rule rule = rule_of_this_start();
        chain_verdict verdict = judge_chain(rule, pair, 2, is_target);
        if (!verdict.trusted) {
            refusal why = refusal_of(rule, verdict);
            if (descriptor != NULL) LocalFree(descriptor);
            CloseHandle(deepest);
            path[length] = L'\0';
            refuse(path, why);
        }
        if (descriptor != NULL) LocalFree(descriptor);
        trace_line("trust: %s leads onto a volume without permissions: nothing to check there", trace_text(path));
        final_length = 0;
    }
    CloseHandle(deepest);
    // Where it leads, checked when the deepest folder's volume keeps permissions (the link's own
    // chain has shown that it may lead elsewhere).
    if (keeps_permissions && final_length > 0 && final_length < path_capacity) {
        wchar_t *resolved = climbable(final_path);
        path[length] = L'\0';
        size_t resolved_root = volume_root_length(resolved);
        if (resolved_root == 0) refuse(path, NULL, ERROR_BAD_PATHNAME, false);
        if (CompareStringOrdinal(resolved, -1, path, -1, TRUE) != CSTR_EQUAL) {
            size_t resolved_length = wcslen(resolved);
            while (resolved_length > resolved_root && resolved[resolved_length - 1] == L'\\') --resolved_length;
            trace_line("trust: also checking where it leads, %s", trace_text(resolved));
            check_chain(resolved, resolved_length, resolved_root, is_target, true, false);
        }
    }
    // The folders found, in the target's own spelling (a resolved root has another).
    checked_length = target_length() - (named_length - length);
    path[length] = L'\0';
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
    // Elevated, the owner is the administrators' group, not the user: an owner may always rewrite the
    // permissions, and the user's unelevated programs hold the user's account.
    DWORD what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
    PSID owner = NULL;
    if (start_is_elevated() && IsValidSid(accounts.administrators)) {
        owner = accounts.administrators;
        SetSecurityDescriptorOwner(&descriptor, owner, FALSE);
        what |= OWNER_SECURITY_INFORMATION;
    }
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};
    if (!CreateDirectoryW(path, &attributes)) return false;
    // Set again through the handle: a system that ignored the attributes gave the folder its default
    // permissions, which may let others in.
    DWORD access = READ_CONTROL | WRITE_DAC | (owner != NULL ? WRITE_OWNER : 0);
    HANDLE folder = CreateFileW(path, access, share_all, NULL, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    DWORD error = folder == INVALID_HANDLE_VALUE ? GetLastError() : SetSecurityInfo(folder, SE_FILE_OBJECT, what, owner, NULL, acl, NULL);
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
    trace_line("trust: %s appeared since the check", trace_text(copy));
    HANDLE folder = open_folder(copy);
    if (folder == INVALID_HANDLE_VALUE) refuse(copy, NULL, GetLastError(), false);
    folder_report report = {};
    PSECURITY_DESCRIPTOR descriptor = NULL;
    report.error = read_security(folder, &report.owner, &report.dacl, &descriptor);
    report.keeps_permissions = volume_keeps_permissions(folder);
    CloseHandle(folder);
    trust_rule rule = rule_for(report.owner, report.dacl);
    chain_verdict verdict = judge_chain(rule, &report, 1, length == target_length());
    if (!verdict.trusted) {
        refusal why = refusal_of(rule, verdict);
        if (descriptor != NULL) LocalFree(descriptor);
        refuse(copy, why);
    }
    if (descriptor != NULL) LocalFree(descriptor);
    checked_length = length;
}

bool folder_only_administrators_change(const wchar_t *folder, wchar_t *final_out) {
    return folder_chain_only_administrators_change(folder, final_out, true);
}

bool folder_chain_only_administrators_change(const wchar_t *folder, wchar_t *final_out, bool deepest_is_target) {
    // Followed through links and junctions: where it leads is what is written to, and is checked.
    HANDLE handle = CreateFileW(folder, READ_CONTROL, share_all, NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (handle == INVALID_HANDLE_VALUE) return false;
    static wchar_t final_path[path_capacity];
    DWORD final_length = GetFinalPathNameByHandleW(handle, final_path, path_capacity, FILE_NAME_NORMALIZED);
    bool keeps_permissions = volume_keeps_permissions(handle);
    CloseHandle(handle);
    if (final_length == 0 || final_length >= path_capacity) return false;
    wchar_t *resolved = climbable(final_path);
    size_t root = volume_root_length(resolved);
    if (root == 0) return false;
    size_t length = wcslen(resolved);
    while (length > root && resolved[length - 1] == L'\\') resolved[--length] = L'\0';
    copy_wide(final_out, path_capacity, resolved);
    prepare_accounts();
    size_t count = collect_chain(resolved, length, root, keeps_permissions, false);
    trust_rule rule = rule_for_chain(count);
    rule.elevated = true;
    rule.app_container = NULL;
    chain_verdict verdict = judge_chain(rule, chain_reports, count, deepest_is_target);
    free_chain(count);
    return verdict.trusted;
}

bool move_aside_unless_administrators_own(const wchar_t *path) {
    HANDLE folder = open_folder(path);  // the name itself: a link or junction as the link it is
    if (folder == INVALID_HANDLE_VALUE) return false;  // nothing there (what cannot be read, the check refuses)
    PSID owner = NULL;
    const ACL *dacl = NULL;
    PSECURITY_DESCRIPTOR descriptor = NULL;
    DWORD error = read_security(folder, &owner, &dacl, &descriptor);
    BY_HANDLE_FILE_INFORMATION info;
    bool plain_folder = GetFileInformationByHandle(folder, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                        !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    bool keeps_permissions = volume_keeps_permissions(folder);
    CloseHandle(folder);
    prepare_accounts();
    trust_rule rule = rule_for(owner, dacl);
    rule.elevated = true;
    rule.app_container = NULL;
    PSID who = NULL;
    // Nobody but the administrators may change it, nor add to it: what the launcher makes there.
    bool theirs = plain_folder && error == ERROR_SUCCESS && keeps_permissions &&
                  security_is_trusted(rule, owner, dacl, role_target, false, &who);
    if (descriptor != NULL) LocalFree(descriptor);
    if (theirs) return false;
    // Renamed, never removed: whatever someone put there stays, under another name beside it. A
    // rename acts on the name: a link or junction is moved as the link it is, what it leads to is not
    // touched. The new name is drawn, and an existing one is never replaced.
    static wchar_t aside[path_capacity];
    for (int attempt = 0; attempt < 8; ++attempt) {
        unsigned char bits[8];
        if (!system_random(bits, sizeof bits)) break;
        wide_text text = wide_text_over(aside, path_capacity);
        wide_text_append(&text, path);
        wide_text_append(&text, L".moved-aside-");
        for (unsigned char b : bits) {
            const wchar_t digits[] = L"0123456789abcdef";
            wide_text_append_unit(&text, digits[b >> 4]);
            wide_text_append_unit(&text, digits[b & 15]);
        }
        if (MoveFileExW(path, aside, 0)) {
            fprintf(stderr, "Note, '%s' ", message_text(path));
            fprintf(stderr, "was not made for the administrators alone: moved aside to '%s', with all it holds; this start "
                            "makes its own.\n", message_text(aside));
            fflush(stderr);
            trace_line("trust: moved aside, not the administrators' alone: %s", trace_text(path));
            return true;
        }
        DWORD failure = GetLastError();
        if (failure != ERROR_ALREADY_EXISTS && failure != ERROR_FILE_EXISTS) {
            // Something in it is in use (Windows refuses to rename a folder that holds a running
            // program): the check refuses the start as before.
            trace_line("trust: %s cannot be moved aside (error %lu)", trace_text(path), failure);
            return false;
        }
    }
    return false;
}

void claim_elevated_cache() {
    static bool claimed = false;
    if (claimed || !start_is_elevated() || accepting_shared_target()) return;
    claimed = true;
    static wchar_t account[path_capacity], root[path_capacity], final_above[path_capacity];
    if (!elevated_cache_folder(account, path_capacity)) return;
    size_t length = wcslen(account);
    // Only when the target lies in it.
    if (CompareStringOrdinal(target_directory, static_cast<int>(length), account, static_cast<int>(length), TRUE) != CSTR_EQUAL ||
        wcslen(target_directory) < length || (target_directory[length] != L'\0' && target_directory[length] != L'\\')) {
        return;
    }
    copy_wide(root, path_capacity, account);
    wchar_t *cut = wcsrchr(root, L'\\');
    if (cut == NULL) return;
    *cut = L'\0';
    static wchar_t above[path_capacity];
    copy_wide(above, path_capacity, root);
    cut = wcsrchr(above, L'\\');
    if (cut == NULL) return;
    *cut = L'\0';
    // Where the folder above (the machine's program data) may be changed by others, moving aside
    // would mend nothing: the check refuses the start there.
    if (!folder_chain_only_administrators_change(above, final_above, false)) return;
    move_aside_unless_administrators_own(root);
    move_aside_unless_administrators_own(account);
}
