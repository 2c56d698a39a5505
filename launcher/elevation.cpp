// Whether this start runs with administrator rights that programs of the same user do not have.
// Windows gives an administrator two tokens: a limited one for what the user starts normally, and the
// full one for "Run as administrator", an installer or anything else that asked for elevation. A
// start that holds the full token of such a pair shares the user's account with unelevated programs,
// and those can write wherever the user can: the per-user cache, the profile, the Downloads folder.
// So such a start trusts nothing the user's own account can change (payload/trusted_folders.cpp), and
// its {CACHE_DIR} and run-scoped {TEMP} lie where only administrators can write (templates/).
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
    alignas(8) unsigned char user[SECURITY_MAX_SID_SIZE];
    alignas(8) unsigned char app_container[SECURITY_MAX_SID_SIZE];
};
token_facts facts = {};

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
    CloseHandle(token);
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

PSID start_app_container_sid() {
    read_token_facts();
    return facts.in_app_container ? static_cast<PSID>(facts.app_container) : NULL;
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
