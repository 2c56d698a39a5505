// The rule that decides whether a folder's owner and DACL let only trusted accounts change it: the
// target (with what new files and folders inside would inherit) against a folder above it.
#include "../../payload/payload.h"
#include "test_support.h"

#include <sddl.h>

#include <string>
#include <vector>

namespace {
// Owns a SID that ConvertStringSidToSidW allocated, which must be released with LocalFree. It must
// not be copied, or two destructors would free the same SID. After a failed conversion the pointer
// stays NULL, which LocalFree accepts.
struct sid_holder {
    PSID sid = NULL;
    explicit sid_holder(const wchar_t *text) { EXPECT_TRUE(ConvertStringSidToSidW(text, &sid)) << text; }
    ~sid_holder() { LocalFree(sid); }
};

std::wstring current_user_sid() {
    HANDLE token = NULL;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    // TOKEN_USER begins with a pointer, hence the alignment. That pointer leads to the SID stored
    // further on in the same buffer, so the buffer must live until the SID has been turned into
    // text.
    alignas(8) unsigned char buffer[256];
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
    CloseHandle(token);
    wchar_t *text = NULL;
    ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer)->User.Sid, &text);
    std::wstring result = text;
    LocalFree(text);
    return result;
}

// One access control entry in table form. judge turns it into a real entry, replacing "ME" with
// the SID of the account running the test, which is not known until then.
struct entry {
    const wchar_t *sid;  // "ME" for the current user
    DWORD mask;
    DWORD flags;
    bool deny;
};

// Each row carries two verdicts because the rule is stricter for the target: an entry that lets
// everyone write is refused there, yet accepted on a folder above it.
struct rule_case {
    const char *what;
    const wchar_t *owner;
    std::vector<entry> entries;
    bool trusted_as_target;
    bool trusted_above;
    const wchar_t *culprit;  // the account named when refused ("ME" for the user); NULL: not refused
};

// With these flags alone an entry applies to the folder and is inherited by files and folders
// inside. Adding INHERIT_ONLY_ACE takes the folder itself out, leaving only what is passed on.
const DWORD inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
// Holds neither WRITE_DAC, WRITE_OWNER nor FILE_DELETE_CHILD, but does include DELETE, which the
// table shows to be enough for refusal above the target.
const DWORD modify = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;
const wchar_t trusted_installer[] = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// The verdict and the culprit's SID text, for one case and one role.
std::pair<bool, std::wstring> judge(const rule_case &c, bool is_target, const std::wstring &me) {
    // Compares contents by way of std::wstring, as comparing the two pointers would not compare
    // the text.
    auto text_of = [&](const wchar_t *sid) { return std::wstring(sid) == L"ME" ? me : std::wstring(sid); };
    sid_holder owner(text_of(c.owner).c_str());
    // An ACL must be aligned in memory, which a plain byte array does not promise. All entries of
    // a row share these 2048 bytes; one that no longer fits fails the expectation in the loop.
    alignas(8) unsigned char acl_buffer[2048];
    ACL *acl = reinterpret_cast<ACL *>(acl_buffer);
    InitializeAcl(acl, sizeof acl_buffer, ACL_REVISION);
    for (const entry &e : c.entries) {
        // Freed again at the end of each turn, which is fine because adding an entry copies the
        // SID into the list.
        sid_holder sid(text_of(e.sid).c_str());
        // Both calls append, so the list keeps the order of the row. The row with a denial and a
        // grant for the same account therefore has the denial first.
        BOOL added = e.deny ? AddAccessDeniedAceEx(acl, ACL_REVISION, e.flags, e.mask, sid.sid)
                            : AddAccessAllowedAceEx(acl, ACL_REVISION, e.flags, e.mask, sid.sid);
        EXPECT_TRUE(added) << c.what;
    }
    PSID who = NULL;
    bool trusted = security_is_trusted(owner.sid, acl, is_target, &who);
    std::wstring culprit;
    // The culprit becomes text while the owner's SID and the list still exist, so the result holds
    // even if the pointer leads into one of them.
    if (who != NULL) {
        wchar_t *text = NULL;
        ConvertSidToStringSidW(who, &text);
        culprit = text;
        LocalFree(text);
    }
    return {trusted, culprit};
}
}  // namespace

TEST(TrustedFolders, OwnerAndEntriesDecideForTheTargetAndForTheFoldersAboveIt) {
    const std::wstring me = current_user_sid();
    // Neighbouring rows differ in the one detail that decides. An inherit-only grant to "CO" is
    // accepted but the same grant to "CG" is refused on the target; an inherit-only Modify is
    // accepted above the target but refused once it applies to the folder itself. Rows without
    // entries leave the decision to the owner.
    const rule_case cases[] = {
        {"the user's own folder, as the launcher makes it", L"ME",
         {{L"ME", FILE_ALL_ACCESS, inherit, false}, {L"SY", FILE_ALL_ACCESS, inherit, false},
          {L"BA", FILE_ALL_ACCESS, inherit, false}},
         true, true, NULL},
        {"system folders: TrustedInstaller, a domain's admins and enterprise admins", trusted_installer,
         {{trusted_installer, FILE_ALL_ACCESS, 0, false}, {L"S-1-5-21-1-2-3-512", FILE_ALL_ACCESS, 0, false},
          {L"S-1-5-21-1-2-3-519", GENERIC_ALL, inherit, false}, {L"WD", FILE_GENERIC_READ | FILE_GENERIC_EXECUTE, inherit, false},
          {L"CO", GENERIC_ALL, inherit | INHERIT_ONLY_ACE, false}},
         true, true, NULL},
        {"another account owns it", L"BU", {{L"ME", FILE_ALL_ACCESS, inherit, false}}, false, false, L"BU"},
        {"the domain's users own it", L"S-1-5-21-1-2-3-513", {}, false, false, L"S-1-5-21-1-2-3-513"},
        {"everyone may write", L"ME", {{L"WD", FILE_GENERIC_WRITE, 0, false}}, false, true, L"WD"},
        {"everyone may write through a generic right", L"ME", {{L"WD", GENERIC_WRITE, 0, false}}, false, true, L"WD"},
        {"everyone may do anything through GENERIC_ALL", L"ME", {{L"WD", GENERIC_ALL, 0, false}}, false, false, L"WD"},
        // A user's folder below C:\ inherits "Authenticated Users: Modify"; C:\ itself only passes it on.
        {"Modify for authenticated users, passed on only", L"SY",
         {{L"AU", modify, inherit | INHERIT_ONLY_ACE, false}, {L"AU", FILE_APPEND_DATA, 0, false}}, false, true, L"AU"},
        {"Modify for authenticated users on the folder itself", L"SY", {{L"AU", modify, inherit, false}}, false, false, L"AU"},
        {"users may create folders (as in C:\\ProgramData)", L"SY", {{L"BU", FILE_APPEND_DATA | FILE_WRITE_DATA, inherit, false}},
         false, true, L"BU"},
        {"users may delete what is inside", L"SY", {{L"BU", FILE_DELETE_CHILD, 0, false}}, false, false, L"BU"},
        {"users may change the permissions", L"SY", {{L"BU", WRITE_DAC, 0, false}}, false, false, L"BU"},
        {"users may take ownership", L"SY", {{L"BU", WRITE_OWNER, 0, false}}, false, false, L"BU"},
        {"users may delete the folder", L"SY", {{L"BU", DELETE, 0, false}}, false, false, L"BU"},
        {"what a new file would inherit counts on the target", L"ME", {{L"BU", FILE_WRITE_DATA, OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE, false}},
         false, true, L"BU"},
        {"the creator's group is whoever creates: not trusted", L"ME", {{L"CG", GENERIC_ALL, inherit | INHERIT_ONLY_ACE, false}},
         false, true, L"CG"},
        {"a denial takes nothing away from a grant to the same account", L"ME",
         {{L"WD", FILE_ALL_ACCESS, 0, true}, {L"WD", FILE_GENERIC_WRITE, 0, false}}, false, true, L"WD"},
        {"a denial alone grants nothing", L"ME", {{L"WD", FILE_ALL_ACCESS, inherit, true}}, true, true, NULL},
        {"reading and listing for everyone", L"ME", {{L"WD", FILE_GENERIC_READ | FILE_GENERIC_EXECUTE, inherit, false}}, true, true,
         NULL},
    };
    for (const rule_case &c : cases) {
        // The same owner and entries are judged in both roles, so a row also shows where the two
        // verdicts part.
        for (bool is_target : {true, false}) {
            auto [trusted, culprit] = judge(c, is_target, me);
            bool expected = is_target ? c.trusted_as_target : c.trusted_above;
            EXPECT_EQ(trusted, expected) << c.what << (is_target ? " (target)" : " (above)");
            // A row names one culprit for both roles, and it is compared only in a role that was
            // refused. For "everyone may write" that is the target alone.
            if (!trusted && c.culprit != NULL) {
                std::wstring want = std::wstring(c.culprit);
                // ConvertStringSidToSidW understands the short names; compare their long forms.
                sid_holder wanted(want == L"ME" ? me.c_str() : want.c_str());
                // "WD", for example, becomes "S-1-1-0", the form in which judge returns its
                // culprit.
                wchar_t *text = NULL;
                ConvertSidToStringSidW(wanted.sid, &text);
                EXPECT_EQ(culprit, std::wstring(text)) << c.what;
                LocalFree(text);
            }
        }
    }
}

TEST(TrustedFolders, NoDaclAtAllLetsEveryoneInAndAnUntrustedOwnerIsNamedFirst) {
    sid_holder me(current_user_sid().c_str());
    sid_holder users(L"BU");
    PSID who = NULL;
    // On Windows a missing DACL grants everyone full access, unlike an empty one, which grants
    // nothing. So even the user's own folder is refused here, in the more lenient role above the
    // target, and Everyone is named.
    EXPECT_FALSE(security_is_trusted(me.sid, NULL, false, &who));
    // Stops the test at once, since EqualSid must not be given a NULL pointer.
    ASSERT_NE(who, nullptr);
    sid_holder everyone(L"WD");
    EXPECT_TRUE(EqualSid(who, everyone.sid));
    // Both the owner and the missing DACL are grounds for refusal here; naming the users group
    // shows that the owner is judged first.
    EXPECT_FALSE(security_is_trusted(users.sid, NULL, true, &who));
    EXPECT_TRUE(EqualSid(who, users.sid));
    // Without an owner the answer is a refusal too. Only the verdict is checked, as there is no
    // account to expect.
    EXPECT_FALSE(security_is_trusted(NULL, NULL, true, &who));
}
