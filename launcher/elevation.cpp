// Whether this start runs with administrator rights that programs of the same user do not have.
// Windows gives an administrator two tokens: a limited one for what the user starts normally, and the
// full one for "Run as administrator", an installer or anything else that asked for elevation. A
// start that holds the full token of such a pair shares the user's account with unelevated programs,
// and those can write wherever the user can: the per-user cache, the profile, the Downloads folder.
// So such a start trusts nothing the user's own account can change (payload/trusted_folders.cpp), and
// its {CACHE_DIR} and run-scoped {TEMP} lie where only administrators can write (templates/).
//
// Under Wine elevation is no boundary: one Unix account runs every Wine program, elevated or not, and
// can write wherever any of them can, yet every program Wine starts from Linux (a file manager, a
// desktop entry, Proton) holds the full token of a split pair. Refusing the user's own folders there
// protects nothing and stops every start, so under Wine a start is an ordinary one, unless
// TORVEX_WINE_ELEVATION=1 asks it to follow the elevated rules (how the tests show them). Wine is
// recognised by what its ntdll exports: what the system loader maps cannot be changed without
// administrator rights, so an unelevated program cannot make a Windows start look like Wine. On
// Windows the variable means nothing: it could only tighten anyway.
//
// One token query per start answers what the launcher asks of it: the elevation, the user's SID and
// the AppContainer it may run in.
#include "launcher.h"

#include <sddl.h>

namespace {
struct token_facts {
    bool ready;
    bool elevated;
    bool has_user;
    bool in_app_container;
    bool has_logon;
    bool wine_ordinary;  // under Wine, the full token taken for an ordinary start
    alignas(8) unsigned char user[SECURITY_MAX_SID_SIZE];
    alignas(8) unsigned char logon[SECURITY_MAX_SID_SIZE];
    alignas(8) unsigned char app_container[SECURITY_MAX_SID_SIZE];
};
token_facts facts = {};

bool running_under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != NULL && GetProcAddress(ntdll, "wine_get_version") != NULL;
}

bool wine_elevation_asked() {
    wchar_t value[4];
    DWORD length = GetEnvironmentVariableW(L"TORVEX_WINE_ELEVATION", value, 4);
    return length == 1 && value[0] == L'1';
}

void read_token_facts() {
    if (facts.ready) return;
    facts.ready = true;
    // A token that cannot be read is taken for an elevated one: the stricter rule, never the per-user
    // cache of an account whose unelevated programs might share it.
    facts.elevated = true;
    HANDLE token = NULL;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    // "Full" only exists beside a linked limited token. "Default" is an account without a split
    // (UAC off, a service, a standard user): nothing of the same account runs with fewer rights.
    TOKEN_ELEVATION_TYPE type = TokenElevationTypeFull;
    DWORD size = 0;
    if (GetTokenInformation(token, TokenElevationType, &type, sizeof type, &size)) facts.elevated = type == TokenElevationTypeFull;
    alignas(8) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
        facts.has_user = CopySid(sizeof facts.user, facts.user, reinterpret_cast<TOKEN_USER *>(buffer)->User.Sid) != 0;
    }
    // Inside an AppContainer the container's SID must be on what the launcher makes, or the
    // application could not read its own files.
    DWORD is_container = 0;
    if (GetTokenInformation(token, TokenIsAppContainer, &is_container, sizeof is_container, &size) && is_container &&
        GetTokenInformation(token, TokenAppContainerSid, buffer, sizeof buffer, &size)) {
        PSID container = reinterpret_cast<TOKEN_APPCONTAINER_INFORMATION *>(buffer)->TokenAppContainer;
        facts.in_app_container = container != NULL && CopySid(sizeof facts.app_container, facts.app_container, container);
    }
    // The logon session's SID, which some programs make owner of what they make for the user.
    alignas(8) static unsigned char groups[16384];
    if (GetTokenInformation(token, TokenGroups, groups, sizeof groups, &size)) {
        const TOKEN_GROUPS *list = reinterpret_cast<const TOKEN_GROUPS *>(groups);
        for (DWORD i = 0; i < list->GroupCount && !facts.has_logon; ++i) {
            if ((list->Groups[i].Attributes & SE_GROUP_LOGON_ID) == SE_GROUP_LOGON_ID) {
                facts.has_logon = CopySid(sizeof facts.logon, facts.logon, list->Groups[i].Sid) != 0;
            }
        }
    }
    CloseHandle(token);
    if (facts.elevated && running_under_wine() && !wine_elevation_asked()) {
        facts.elevated = false;
        facts.wine_ordinary = true;
    }
}
}  // namespace

bool start_is_elevated() {
    read_token_facts();
    return facts.elevated;
}

PSID start_user_sid() {
    read_token_facts();
    return facts.has_user ? static_cast<PSID>(facts.user) : NULL;
}

PSID start_logon_sid() {
    read_token_facts();
    return facts.has_logon ? static_cast<PSID>(facts.logon) : NULL;
}

bool start_made_ordinary_by_wine() {
    read_token_facts();
    return facts.wine_ordinary;
}

PSID start_app_container_sid() {
    read_token_facts();
    return facts.in_app_container ? static_cast<PSID>(facts.app_container) : NULL;
}

bool make_administrators_default_owner() {
    // Windows makes the Administrators group the owner of what an elevated administrator creates,
    // unless policy ("Default owner for objects created by members of the Administrators group")
    // says the creator: then every file unpacked into the administrators-only cache would be the
    // user's, and an owner may always rewrite the permissions. One change of the token's default
    // owner covers every file and folder the launcher (and the application, which inherits a copy of
    // the token) makes, where setting each object's owner would cost a call per file.
    HANDLE token = NULL;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_ADJUST_DEFAULT, &token)) return false;
    alignas(8) unsigned char administrators[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof administrators;
    bool set = false;
    if (CreateWellKnownSid(WinBuiltinAdministratorsSid, NULL, administrators, &size)) {
        TOKEN_OWNER owner = {administrators};
        set = SetTokenInformation(token, TokenOwner, &owner, sizeof owner) != 0;
    }
    CloseHandle(token);
    return set;
}

bool start_user_sid_text(wchar_t *out, size_t capacity) {
    PSID user = start_user_sid();
    wchar_t *text = NULL;
    if (user == NULL || !ConvertSidToStringSidW(user, &text)) return false;
    bool fits = wcslen(text) < capacity;
    if (fits) wcscpy(out, text);
    LocalFree(text);
    return fits;
}
