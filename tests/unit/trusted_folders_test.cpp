// The rule that decides whether a folder's owner and DACL let only trusted accounts change it: the
// target (with what new files and folders inside would inherit) against a folder above it, in an
// ordinary start and in an elevated one, on descriptors as Windows reports them.
#include "../../payload/payload.h"
#include "test_support.h"

#include <sddl.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

namespace {
// Owns a SID that ConvertStringSidToSidW allocated and that LocalFree must release. Copying is
// deleted, since two holders would free the same SID twice. A text that does not convert fails the
// test's expectation but leaves sid NULL, and the test goes on.
struct sid_holder {
    PSID sid = NULL;
    explicit sid_holder(const std::wstring &text) { EXPECT_TRUE(ConvertStringSidToSidW(text.c_str(), &sid)) << text.c_str(); }
    ~sid_holder() { LocalFree(sid); }
    sid_holder(const sid_holder &) = delete;
    sid_holder &operator=(const sid_holder &) = delete;
};

// Gives "(none)" for a NULL SID, so that a verdict that names nobody can be compared and printed
// like any other.
std::wstring sid_text(PSID sid) {
    wchar_t *text = NULL;
    if (sid == NULL || !ConvertSidToStringSidW(sid, &text)) return L"(none)";
    std::wstring result = text;
    LocalFree(text);
    return result;
}

// The long form of a SID given in SDDL's short form ("BU") or long.
std::wstring long_form(const std::wstring &text) {
    // Goes to binary and back: "BU" comes out as S-1-5-32-545, and a SID already in long form
    // comes out unchanged. Both sides of a comparison therefore have one spelling.
    sid_holder holder(text);
    return sid_text(holder.sid);
}

// This account and the next differ only in their last number, 1001 against 1002, and both begin
// with this_domain. A rule that compared only the domain part would take one for the other.
const wchar_t me[] = L"S-1-5-21-1111111111-2222222222-3333333333-1001";
const wchar_t other_user[] = L"S-1-5-21-1111111111-2222222222-3333333333-1002";
// Tests append a group's number to a domain: "{DOMAIN}-512" becomes this SID followed by "-512",
// its Domain Admins. The same number after foreign_domain must not count as the same group.
const wchar_t this_domain[] = L"S-1-5-21-1111111111-2222222222-3333333333";
const wchar_t foreign_domain[] = L"S-1-5-21-4444444444-5555555555-6666666666";
const wchar_t logon[] = L"S-1-5-5-0-123456";
const wchar_t trusted_installer[] = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// The search resumes behind the inserted text, so a replacement is not itself searched again.
// `from` must not be empty, because empty text matches at every position and the loop would not
// end.
void replace_all(std::wstring &text, const std::wstring &from, const std::wstring &to) {
    for (size_t at = text.find(from); at != std::wstring::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
}

// A descriptor from SDDL, with {ME}, {OTHER}, {DOMAIN}, {FOREIGN}, {LOGON} and {TI} for the accounts above.
struct descriptor_holder {
    // The one allocation here. owner and dacl below point into it, so they are valid only while
    // this holder lives and are not freed on their own.
    PSECURITY_DESCRIPTOR sd = NULL;
    PSID owner = NULL;
    PACL dacl = NULL;
    // Takes the text by value because the placeholders are replaced in place; the SDDL parser
    // would reject the braces.
    explicit descriptor_holder(std::wstring sddl) {
        replace_all(sddl, L"{ME}", me);
        replace_all(sddl, L"{OTHER}", other_user);
        replace_all(sddl, L"{DOMAIN}", this_domain);
        replace_all(sddl, L"{FOREIGN}", foreign_domain);
        replace_all(sddl, L"{TI}", trusted_installer);
        replace_all(sddl, L"{LOGON}", logon);
        EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, NULL)) << sddl.c_str();
        BOOL present = FALSE, defaulted = FALSE;
        GetSecurityDescriptorOwner(sd, &owner, &defaulted);
        GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
        // SDDL without a "D:" part yields a descriptor with no DACL. NULL stands for that, which
        // Windows reads as full access for everyone, unlike an empty DACL, which grants nothing.
        if (!present) dacl = NULL;
    }
    ~descriptor_holder() { LocalFree(sd); }
    descriptor_holder(const descriptor_holder &) = delete;
    descriptor_holder &operator=(const descriptor_holder &) = delete;
};

// The rule of a start by `me`, in logon session `logon`, on a machine of this_domain, the root of its forest.
struct rule_holder {
    // The three SIDs belong to this holder and the rule only borrows them, so a rule must not be
    // used after its holder is gone.
    sid_holder user{me};
    sid_holder domain{this_domain};
    sid_holder session{logon};
    // Passing the same SID as domain and as forest root makes both Domain Admins and Enterprise
    // Admins of this_domain count. With with_domain false both are NULL, as on a machine whose
    // domain is not known.
    trust_rule rule(bool elevated, bool with_domain = true) const {
        return trust_rule{user.sid, elevated, NULL, with_domain ? domain.sid : NULL, with_domain ? domain.sid : NULL, session.sid};
    }
};

// A verdict expected in one role: NULL when trusted, otherwise the account named (SDDL short or long
// form, or {ME}/{OTHER}).
struct expected {
    // The account expected for the folder that receives the files. Here the right to add something
    // counts, and so do entries that only new files or folders would inherit.
    const wchar_t *target;
    // The account expected for the same folder higher up the path. Merely adding something there
    // does no harm to what already exists, so C:\ProgramData names BU as target and NULL here.
    // Rights to delete, to change permissions or to take ownership still count.
    const wchar_t *above;
};

// One descriptor with its four expected verdicts. The owner matters as much as the entries,
// because an owner may rewrite the DACL: the folder that grants only SY and BA but belongs to {ME}
// passes in an ordinary start and is refused, naming {ME}, in an elevated one.
struct descriptor_case {
    const char *what;
    const wchar_t *sddl;
    // A volume's root cannot be deleted, so DELETE on it does not count. The second drive's
    // descriptor appears twice for this: its Modify for AU (0x1301bf) gives NULL above as a root,
    // but AU above as a plain folder. The right to delete children does count on a root, which the
    // 0x10040 row checks.
    bool volume_root;
    // In an ordinary start the user's own account may own and change the folder, and so may the
    // logon session's SID as owner.
    expected ordinary;
    // In an elevated start the user's account counts as a stranger. Where owner and entries are
    // both unacceptable the owner is named: the folder made below the Windows 8 root expects {ME}
    // here, although AU holds Modify on it as well.
    expected elevated;
};

// Turns a table entry into the long form that sid_text produces. The placeholders are handled
// first because long_form would fail on braces; {DOMAIN} and {FOREIGN} are not known here and must
// be replaced by the caller.
std::wstring account_text(const wchar_t *text) {
    std::wstring t = text;
    if (t == L"{ME}") return me;
    if (t == L"{OTHER}") return other_user;
    if (t == L"{LOGON}") return logon;
    return long_form(t);
}

// Folders as Windows makes them by default (icacls/Get-Acl of fresh installations, as SDDL).
const descriptor_case windows_defaults[] = {
    {"C:\\ (Windows 10 and 11)", L"O:{TI}G:{TI}D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICIIO;SDGXGWGR;;;AU)(A;;LC;;;AU)",
     true, {L"AU", NULL}, {L"AU", NULL}},
    {"C:\\Users", L"O:SYG:SYD:PAI(D;;CC;;;WD)(A;OICIIO;FA;;;CO)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICI;0x1200a9;;;WD)",
     false, {NULL, NULL}, {NULL, NULL}},
    {"the user's profile", L"O:{ME}G:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;{ME})", false, {NULL, NULL},
     {L"{ME}", L"{ME}"}},
    {"AppData\\Local, Temp and the per-user cache below it (inherited from the profile)",
     L"O:{ME}G:SYD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;FA;;;{ME})", false, {NULL, NULL}, {L"{ME}", L"{ME}"}},
    {"a cache folder the launcher made in an ordinary start", L"O:{ME}G:SYD:P(A;OICI;FA;;;{ME})(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
     false, {NULL, NULL}, {L"{ME}", L"{ME}"}},
    {"the user's Downloads folder, where {PROGRAM_DIR} lands", L"O:{ME}G:SYD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;FA;;;{ME})",
     false, {NULL, NULL}, {L"{ME}", L"{ME}"}},
    {"C:\\Program Files",
     L"O:{TI}G:{TI}D:PAI(A;;FA;;;{TI})(A;CIIO;GA;;;{TI})(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)"
     L"(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;AC)(A;OICIIO;GXGR;;;AC)",
     false, {NULL, NULL}, {NULL, NULL}},
    {"an installer's folder below C:\\Program Files",
     L"O:BAG:SYD:AI(A;ID;FA;;;{TI})(A;CIIOID;GA;;;{TI})(A;ID;0x1301bf;;;SY)(A;OICIIOID;GA;;;SY)(A;ID;0x1301bf;;;BA)"
     L"(A;OICIIOID;GA;;;BA)(A;ID;0x1200a9;;;BU)(A;OICIIOID;GXGR;;;BU)(A;OICIIOID;GA;;;CO)",
     false, {NULL, NULL}, {NULL, NULL}},
    {"C:\\ProgramData (users may add folders)",
     L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)(A;CI;0x116;;;BU)", false, {L"BU", NULL},
     {L"BU", NULL}},
    {"a folder another user made in C:\\ProgramData",
     L"O:{OTHER}G:{OTHER}D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;ID;FA;;;{OTHER})(A;OICIIOID;GA;;;CO)(A;OICIID;0x1200a9;;;BU)(A;CIID;0x116;;;BU)",
     false, {L"{OTHER}", L"{OTHER}"}, {L"{OTHER}", L"{OTHER}"}},
    {"a folder the user made in C:\\ProgramData",
     L"O:{ME}G:{ME}D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;ID;FA;;;{ME})(A;OICIIOID;GA;;;CO)(A;OICIID;0x1200a9;;;BU)(A;CIID;0x116;;;BU)",
     false, {L"BU", NULL}, {L"{ME}", L"{ME}"}},
    {"the elevated cache as the launcher makes it in C:\\ProgramData", L"O:BAG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false,
     {NULL, NULL}, {NULL, NULL}},
    {"the same folder made first by the user's unelevated program", L"O:{ME}G:{ME}D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false,
     {NULL, NULL}, {L"{ME}", L"{ME}"}},
    {"the same folder made first by another user", L"O:{OTHER}G:{OTHER}D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false,
     {L"{OTHER}", L"{OTHER}"}, {L"{OTHER}", L"{OTHER}"}},
    {"C:\\Windows\\Temp (users may add, creators own theirs)",
     L"O:SYG:SYD:P(A;OICIIO;FA;;;CO)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;CI;0x100026;;;BU)", false, {L"BU", NULL}, {L"BU", NULL}},
    {"a run folder the launcher made in C:\\Windows\\Temp, elevated", L"O:BAG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false,
     {NULL, NULL}, {NULL, NULL}},
    {"C:\\Windows\\Temp\\x made first by the user's unelevated program",
     L"O:{ME}G:{ME}D:(A;OICIID;FA;;;{ME})(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)", false, {NULL, NULL}, {L"{ME}", L"{ME}"}},
    {"a second drive's root, formatted by Windows 8 or later (Authenticated Users: Modify)",
     L"O:SYG:SYD:(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;;0x1301bf;;;AU)(A;OICIIO;SDGXGWGR;;;AU)(A;OICI;0x1200a9;;;BU)", true,
     {L"AU", NULL}, {L"AU", NULL}},
    {"the same descriptor on a folder that is no root (its DELETE counts)",
     L"O:SYG:SYD:(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;;0x1301bf;;;AU)(A;OICIIO;SDGXGWGR;;;AU)(A;OICI;0x1200a9;;;BU)", false,
     {L"AU", L"AU"}, {L"AU", L"AU"}},
    {"a second drive's root, formatted by Windows 7",
     L"O:BAG:SYD:(A;;FA;;;BA)(A;OICIIO;GA;;;BA)(A;;FA;;;SY)(A;OICIIO;GA;;;SY)(A;OICI;0x1200a9;;;BU)(A;CI;LC;;;BU)(A;CIIO;DC;;;BU)(A;OICIIO;GA;;;CO)",
     true, {L"BU", NULL}, {L"BU", NULL}},
    {"a root where users may empty it (delete-child still counts on a root)", L"O:SYG:SYD:(A;OICI;FA;;;SY)(A;;0x10040;;;BU)", true,
     {L"BU", L"BU"}, {L"BU", L"BU"}},
    {"a folder a user made below a Windows 8 drive's root (inherits Modify for everyone signed in)",
     L"O:{ME}G:SYD:AI(A;OICIID;FA;;;BA)(A;OICIID;FA;;;SY)(A;OICIID;0x1301bf;;;AU)(A;OICIID;0x1200a9;;;BU)", false, {L"AU", L"AU"},
     {L"{ME}", L"{ME}"}},
    {"the machine's Domain Admins own it", L"O:{DOMAIN}-512D:(A;OICI;FA;;;{DOMAIN}-512)(A;OICI;FA;;;{DOMAIN}-519)", false,
     {NULL, NULL}, {NULL, NULL}},
    {"a foreign domain's Domain Admins own it", L"O:{FOREIGN}-512D:(A;OICI;FA;;;SY)", false, {L"{FOREIGN}-512", L"{FOREIGN}-512"},
     {L"{FOREIGN}-512", L"{FOREIGN}-512"}},
    {"a foreign domain's Enterprise Admins may change it", L"O:SYD:(A;OICI;FA;;;{FOREIGN}-519)", false,
     {L"{FOREIGN}-519", L"{FOREIGN}-519"}, {L"{FOREIGN}-519", L"{FOREIGN}-519"}},
    {"the domain's users may change it", L"O:SYD:(A;OICI;FA;;;{DOMAIN}-513)", false, {L"{DOMAIN}-513", L"{DOMAIN}-513"},
     {L"{DOMAIN}-513", L"{DOMAIN}-513"}},
    {"a share's folder where Everyone has full control", L"O:BAG:SYD:(A;OICI;FA;;;WD)", false, {L"WD", L"WD"}, {L"WD", L"WD"}},
    // Sound folders that a rule reading entries one by one took for open ones.
    {"a folder a session's tool made for the user (owner: the logon SID)",
     L"O:{LOGON}G:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;{ME})", false, {NULL, NULL}, {L"{LOGON}", L"{LOGON}"}},
    {"Users denied every change before they are granted Modify (canonical order: the denial wins)",
     L"O:BAG:SYD:P(D;OICI;0xd0046;;;BU)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)", false, {NULL, NULL}, {NULL, NULL}},
    {"Everyone denied every change before Users are granted Modify",
     L"O:BAG:SYD:P(D;OICI;0xd0046;;;WD)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)", false, {NULL, NULL}, {NULL, NULL}},
    {"the same entries with the grant first: the grant wins",
     L"O:BAG:SYD:P(A;OICI;0x1301bf;;;BU)(D;OICI;0xd0046;;;BU)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false, {L"BU", L"BU"}, {L"BU", L"BU"}},
    {"a denial to Users does not stop a grant to Everyone (not all of whom are users)",
     L"O:BAG:SYD:P(D;OICI;0xd0046;;;BU)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;WD)", false, {L"WD", L"WD"}, {L"WD", L"WD"}},
    {"a denial for the folder alone does not stop what new files and folders inherit",
     L"O:BAG:SYD:P(D;;0xd0046;;;BU)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)", false, {L"BU", NULL}, {L"BU", NULL}},
    {"a denial that leaves DELETE out keeps that part of the grant",
     L"O:BAG:SYD:P(D;OICI;0xc0046;;;BU)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)", false, {L"BU", L"BU"}, {L"BU", L"BU"}},
    {"an effective CREATOR GROUP entry: no token holds it",
     L"O:BAG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;FA;;;CG)", false, {NULL, NULL}, {NULL, NULL}},
    {"CREATOR GROUP also inherited: new files get the creator's primary group",
     L"O:BAG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;CG)", false, {L"CG", NULL}, {L"CG", NULL}},
};

// Judges each row four times, ordinary and elevated, as target and as a folder above. A row that
// expects NULL must pass; for a refusal the account named must match too, so that a folder refused
// for the wrong reason is caught.
TEST(TrustedFolders, WindowsDefaultDescriptorsInBothRolesOrdinaryAndElevated) {
    rule_holder rules;
    for (const descriptor_case &c : windows_defaults) {
        descriptor_holder d(c.sddl);
        for (bool elevated : {false, true}) {
            const expected &want = elevated ? c.elevated : c.ordinary;
            for (folder_role role : {role_target, role_above}) {
                const wchar_t *culprit = role == role_target ? want.target : want.above;
                PSID who = NULL;
                // who points into the descriptor or the rule rather than to a copy the test would
                // free, so it is read while d and rules still live.
                bool trusted = security_is_trusted(rules.rule(elevated), d.owner, d.dacl, role, c.volume_root, &who);
                std::string where = std::string(c.what) + (role == role_target ? " (target" : " (above") +
                                    (elevated ? ", elevated)" : ", ordinary)");
                EXPECT_EQ(trusted, culprit == NULL) << where;
                // When the verdict itself is wrong, the expectation above has already reported it,
                // and comparing accounts would only add noise.
                if (!trusted && culprit != NULL) {
                    std::wstring wanted = std::wstring(culprit);
                    // Group entries such as "{DOMAIN}-513" carry a number behind the placeholder,
                    // so they need replacement inside the text, which the whole-word matches of
                    // account_text do not do.
                    replace_all(wanted, L"{DOMAIN}", this_domain);
                    replace_all(wanted, L"{FOREIGN}", foreign_domain);
                    EXPECT_EQ(sid_text(who), account_text(wanted.c_str())) << where;
                }
            }
        }
    }
}

TEST(TrustedFolders, DomainAdministratorsOnlyOfTheMachinesOwnDomainAndItsForestRoot) {
    rule_holder rules;
    // The only entry grants SY, which is accepted, so the owner alone decides each verdict in this
    // test. 512 is the number of Domain Admins, 519 that of Enterprise Admins.
    descriptor_holder domain_admins(L"O:{DOMAIN}-512D:(A;OICI;FA;;;SY)");
    descriptor_holder enterprise_admins(L"O:{DOMAIN}-519D:(A;OICI;FA;;;SY)");
    PSID who = NULL;
    // The machine's domain is unknown (a workgroup, or the authority did not answer): local groups only.
    EXPECT_FALSE(security_is_trusted(rules.rule(false, false), domain_admins.owner, domain_admins.dacl, role_above, false, &who));
    // Without a known domain the "-519" ending alone must not be enough, since any domain's groups
    // can carry it.
    EXPECT_FALSE(security_is_trusted(rules.rule(false, false), enterprise_admins.owner, enterprise_admins.dacl, role_above, false, &who));
    // A child domain: its own Domain Admins count, its Enterprise Admins (of no forest root) do not.
    trust_rule child = rules.rule(true);
    // Only the forest root is cleared; the domain stays set. Domain Admins therefore still pass
    // below, while Enterprise Admins have nothing left to match.
    child.forest_root = NULL;
    EXPECT_TRUE(security_is_trusted(child, domain_admins.owner, domain_admins.dacl, role_above, false, &who));
    EXPECT_FALSE(security_is_trusted(child, enterprise_admins.owner, enterprise_admins.dacl, role_above, false, &who));
    // With the forest root set again the same Enterprise Admins descriptor passes, which shows
    // that the refusal above came from the missing root.
    EXPECT_TRUE(security_is_trusted(rules.rule(true), enterprise_admins.owner, enterprise_admins.dacl, role_above, false, &who));
}

// Small descriptors that each turn on one right, flag or order of entries. They are all judged in
// an ordinary start as a folder that is no volume root, so DELETE counts.
TEST(TrustedFolders, HandMadeEntriesAndTheirMasks) {
    rule_holder rules;
    // (what, SDDL, trusted as target, trusted above), in an ordinary start.
    struct mask_case {
        const char *what;
        const wchar_t *sddl;
        // "Everyone may write" is false as target and true above: FW lets an account add files but
        // not delete, replace or re-permission what exists. GA includes those rights as well, so
        // it is false in both.
        bool as_target, above;
    };
    // Windows walks a DACL from the top, and the first entry that mentions a right settles it.
    // (D;;FA;;;WD)(A;;FW;;;WD) thus leaves Everyone nothing, while the reverse order grants
    // writing before the denial is reached. An entry with IO does not apply to the folder itself,
    // so it matters only for the target, where new files would inherit it.
    const mask_case cases[] = {
        {"everyone may write", L"O:{ME}D:(A;;FW;;;WD)", false, true},
        {"everyone may write through a generic right", L"O:{ME}D:(A;;GW;;;WD)", false, true},
        {"everyone may do anything through GENERIC_ALL", L"O:{ME}D:(A;;GA;;;WD)", false, false},
        {"users may delete what is inside", L"O:SYD:(A;;0x40;;;BU)", false, false},
        {"users may change the permissions", L"O:SYD:(A;;WD;;;BU)", false, false},
        {"users may take ownership", L"O:SYD:(A;;WO;;;BU)", false, false},
        {"users may delete the folder", L"O:SYD:(A;;SD;;;BU)", false, false},
        {"what a new file would inherit counts on the target", L"O:{ME}D:(A;OIIO;0x2;;;BU)", false, true},
        {"the creator's group is whoever creates: not trusted", L"O:{ME}D:(A;OICIIO;GA;;;CG)", false, true},
        {"a denial before a grant to the same account takes the grant away", L"O:{ME}D:(D;;FA;;;WD)(A;;FW;;;WD)", true, true},
        {"a denial after a grant takes nothing away", L"O:{ME}D:(A;;FW;;;WD)(D;;FA;;;WD)", false, true},
        {"a denial inherited only by what is made inside leaves the folder's own grant", L"O:{ME}D:(D;OIIO;FA;;;WD)(A;;FW;;;WD)", false, true},
        {"a denial alone grants nothing", L"O:{ME}D:(D;OICI;FA;;;WD)", true, true},
        {"reading and listing for everyone", L"O:{ME}D:(A;OICI;FRFX;;;WD)", true, true},
        {"no DACL at all: everyone may do everything", L"O:{ME}", false, false},
    };
    for (const mask_case &c : cases) {
        descriptor_holder d(c.sddl);
        PSID who = NULL;
        // Both roles see the same descriptor, so a difference between the two results comes from
        // the role alone.
        EXPECT_EQ(security_is_trusted(rules.rule(false), d.owner, d.dacl, role_target, false, &who), c.as_target) << c.what;
        EXPECT_EQ(security_is_trusted(rules.rule(false), d.owner, d.dacl, role_above, false, &who), c.above) << c.what;
    }
    PSID who = NULL;
    // With neither owner nor DACL there is nothing to vouch for the folder, and it must be refused
    // rather than crash on the NULL pointers.
    EXPECT_FALSE(security_is_trusted(rules.rule(false), NULL, NULL, role_target, false, &who));
}

// An entry whose type the rule cannot read (a compound entry, type 4) may grant anything: such a
// DACL is never trusted, in either role, and names nobody. Audit and label entries grant nothing.
TEST(TrustedFolders, EntriesOfUnknownTypesCountAsGrants) {
    rule_holder rules;
    // SYSTEM is both the owner and the holder of the first entry, which the rule accepts, so only
    // the hand-built second entry can change the verdict.
    sid_holder system(L"SY");
    for (BYTE type : {BYTE{4}, BYTE{0x16}, BYTE{0xC8}, BYTE{SYSTEM_AUDIT_ACE_TYPE}, BYTE{SYSTEM_MANDATORY_LABEL_ACE_TYPE}}) {
        // The first three types must be counted as grants. The audit and label types carry the
        // same mask and the same SID, so a refusal there would mean the rule reads the mask
        // without looking at the type.
        bool grants = type == 4 || type == 0x16 || type == 0xC8;
        alignas(8) unsigned char buffer[256];
        ACL *acl = reinterpret_cast<ACL *>(buffer);
        ASSERT_TRUE(InitializeAcl(acl, sizeof buffer, ACL_REVISION));
        ASSERT_TRUE(AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS, system.sid));
        // A raw entry: header, a full-access mask and Everyone's SID, as an allowing entry lays them out.
        alignas(8) unsigned char raw[sizeof(ACE_HEADER) + sizeof(DWORD) + SECURITY_MAX_SID_SIZE] = {};
        sid_holder everyone(L"WD");
        // The size follows from the SID itself. Everyone has one subauthority, which makes 8 + 4 =
        // 12 bytes.
        DWORD sid_size = GetLengthSid(everyone.sid);
        ACE_HEADER *header = reinterpret_cast<ACE_HEADER *>(raw);
        header->AceType = type;
        // No inheritance flags: the entry applies to the folder itself, so it counts in both
        // roles.
        header->AceFlags = 0;
        // Here 4 bytes of header, 4 of mask and 12 of SID make 20. The size must cover exactly the
        // entry and be a multiple of 4, because a reader uses it to step to the next one.
        header->AceSize = static_cast<WORD>(sizeof(ACE_HEADER) + sizeof(DWORD) + sid_size);
        DWORD all = FILE_ALL_ACCESS;
        memcpy(raw + sizeof(ACE_HEADER), &all, sizeof all);
        memcpy(raw + sizeof(ACE_HEADER) + sizeof(DWORD), everyone.sid, sid_size);
        // AddAce takes ready-made bytes, which is how a type without a helper function gets in.
        // MAXDWORD appends the entry behind SYSTEM's.
        ASSERT_TRUE(AddAce(acl, ACL_REVISION, MAXDWORD, raw, header->AceSize)) << int(type);
        for (folder_role role : {role_target, role_above}) {
            // Starts as a pointer that is not NULL, so that the check below proves the rule wrote
            // NULL and did not merely leave the variable alone. It must not be dereferenced.
            PSID who = reinterpret_cast<PSID>(1);
            bool trusted = security_is_trusted(rules.rule(false), system.sid, acl, role, false, &who);
            EXPECT_EQ(trusted, !grants) << "entry type " << int(type);
            if (grants) {
                // Since the layout of such an entry is unknown, the bytes where a SID would stand
                // must not be reported as an account.
                EXPECT_EQ(who, static_cast<PSID>(NULL)) << "entry type " << int(type);
            }
        }
    }
}

// What the system reports of each folder of a chain, deepest first.
struct chain_case {
    // Printed when a verdict differs, to tell the rows apart.
    const char *what;
    // Per folder: SDDL (NULL: the volume keeps no permissions and reports nothing useful), link, root.
    struct folder {
        const wchar_t *sddl;
        // Set for a junction or link. Its own owner and DACL are then what say who chose the place
        // it leads to.
        bool link;
        bool root;
    };
    // Index 0 is the target itself and the last entry is the root of the volume the chain ends on;
    // refused counts in the same order.
    std::vector<folder> folders;
    bool elevated;
    bool trusted;
    size_t refused;  // the folder named when refused
    // Expected only where a volume without permissions was accepted; an ordinary chain on NTFS
    // passes with false.
    bool unchecked;  // trusted with part of it unchecked
};

// A volume such as FAT keeps no owners, so it can be accepted only on the word of whoever led the
// path there. That is the user, by naming it directly or through a link of their own, and only in
// an ordinary start.
TEST(TrustedFolders, VolumesWithoutPermissionsPassOnlyWhereTheTargetAsNamedLiesOnOne) {
    // Owned by the user, so it passes in an ordinary start but would be refused in an elevated
    // one.
    const wchar_t *user_folder = L"O:{ME}D:P(A;OICI;FA;;;{ME})(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    // Users may add folders here, which is acceptable above the target. The third row needs that,
    // so that its refusal falls on the junction and not on this folder.
    const wchar_t *program_data = L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)(A;CI;0x116;;;BU)";
    const wchar_t *c_root = L"O:SYD:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICIIO;SDGXGWGR;;;AU)(A;;LC;;;AU)";
    // Used as a junction that another user owns. That user could point it elsewhere at any time,
    // so the chain is refused at its index, 1.
    const wchar_t *others_link = L"O:{OTHER}D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;ID;FA;;;{OTHER})";
    // Two rows traced: with the user's own junction, folder 0 has no permissions, folder 1 is a
    // link the user owns, and the chain passes as unchecked. With a plain SYSTEM folder at index
    // 1, no link explains the step onto the other volume, so folder 1 is refused even though its
    // permissions are sound.
    const chain_case cases[] = {
        {"E:\\App\\1.0 on a FAT stick", {{NULL, false, false}, {NULL, false, false}, {NULL, false, true}}, false, true, 0, true},
        {"the same, started elevated: everyone can write there", {{NULL, false, false}, {NULL, false, false}, {NULL, false, true}},
         true, false, 0, false},
        {"C:\\ProgramData\\Vendor, another user's junction to a FAT stick, then App",
         {{NULL, false, false}, {others_link, true, false}, {program_data, false, false}, {c_root, false, true}}, false, false, 1,
         false},
        {"the user's own junction to the stick", {{NULL, false, false}, {user_folder, true, false}, {c_root, false, true}}, false, true,
         0, true},
        {"the user's own junction, started elevated", {{NULL, false, false}, {user_folder, true, false}, {c_root, false, true}}, true,
         false, 0, false},
        {"a folder that is no link, owned by the system, leads onto the stick: something else did",
         {{NULL, false, false}, {L"O:SYD:P(A;OICI;FA;;;SY)", false, false}, {c_root, false, true}}, false, false, 1, false},
        {"an ordinary chain on NTFS", {{user_folder, false, false}, {user_folder, false, false}, {c_root, false, true}}, false, true, 0,
         false},
    };
    rule_holder rules;
    for (const chain_case &c : cases) {
        // Keeps the descriptors alive until judge_chain has run, because the reports hold only
        // pointers into them. They sit behind unique_ptr since a descriptor_holder cannot be
        // copied into a growing vector.
        std::vector<std::unique_ptr<descriptor_holder>> held;
        std::vector<folder_report> reports;
        for (const chain_case::folder &f : c.folders) {
            // Zeroed, so the error field says that the folder was read without trouble.
            folder_report r = {};
            r.keeps_permissions = f.sddl != NULL;
            r.link = f.link;
            r.volume_root = f.root;
            if (f.sddl != NULL) {
                held.push_back(std::make_unique<descriptor_holder>(f.sddl));
                r.owner = held.back()->owner;
                r.dacl = held.back()->dacl;
            } else {
                // FAT reports everyone as owner-less with no DACL: nothing to go by.
                r.owner = NULL;
                r.dacl = NULL;
            }
            reports.push_back(r);
        }
        chain_verdict v = judge_chain(rules.rule(c.elevated), reports.data(), reports.size(), true);
        EXPECT_EQ(v.trusted, c.trusted) << c.what;
        // The folder index has a meaning only in a refusal and the unchecked mark only in an
        // acceptance, so each is compared only there.
        if (!v.trusted) {
            EXPECT_EQ(v.folder, c.refused) << c.what;
        } else {
            EXPECT_EQ(v.unchecked_volume, c.unchecked) << c.what;
        }
    }
    // A folder that cannot be read refuses the chain, naming it and the system's error.
    folder_report unreadable[2] = {{ERROR_ACCESS_DENIED, NULL, NULL, true, false, false}, {0, NULL, NULL, false, false, true}};
    chain_verdict v = judge_chain(rules.rule(false), unreadable, 2, true);
    EXPECT_FALSE(v.trusted);
    EXPECT_EQ(v.folder, 0u);
    // The system's own code must come through unchanged, so that the caller can report why the
    // folder could not be read.
    EXPECT_EQ(v.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // The array still has two entries; the count of 0 alone makes the chain empty. Without this
    // rule a loop over no folders would find nothing wrong and accept.
    EXPECT_FALSE(judge_chain(rules.rule(false), unreadable, 0, true).trusted) << "an empty chain is never trusted";
}

// The length is in characters and includes the separator behind the root when there is one: "C:\"
// is 3, and "\\server\share\" is 2 + 6 + 1 + 5 + 1 = 15. The bare "\\server\share" has none and
// gives 14. 0 means that the text alone does not tell the root.
TEST(TrustedFolders, RootsTheCheckReadsAndThoseTheSystemMustResolve) {
    const struct {
        const wchar_t *path;
        size_t root;
    } cases[] = {
        {L"C:\\Users\\ada", 3},
        {L"\\\\?\\C:\\Users", 7},
        {L"\\\\server\\share\\app", 15},
        {L"\\\\?\\UNC\\server\\share\\app", 21},
        {L"\\\\server\\share", 14},
        // Only the system can say where these lie: the check resolves them, or refuses.
        {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2\\ProgramData\\app", 0},
        {L"\\\\?\\Volume{0b0c8f2e-0000-0000-0000-100000000000}\\app", 0},
        {L"\\\\\\share\\app", 0},
        {L"\\\\server\\\\app", 0},
        {L"relative\\path", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(volume_root_length(c.path), c.root) << c.path;
}
}  // namespace

// A cache folder of elevated starts that someone else made (this binary follows the elevated rules,
// so the user's folders are someone else's) is renamed beside itself, never removed: what it holds
// stays, a link is moved as the link it is, and nothing there means nothing done.
namespace {
// Returns the bare name, not a path, and an empty text when nothing was moved aside. A second
// match adds " and more", which makes the length and content checks of the callers fail instead of
// passing on whichever copy came first.
std::wstring moved_aside_name(const scratch_directory &dir, const std::wstring &name) {
    std::wstring found;
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW((dir / (name + L".moved-aside-*")).c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) return found;
    found = data.cFileName;
    if (FindNextFileW(search, &data)) found += L" and more";
    FindClose(search);
    return found;
}
}  // namespace

// Goes through what can stand in the folder's place: a folder with content, a plain file, nothing,
// and a folder in use. In each case the content must be readable afterwards, either under the new
// name or where it was.
TEST(ElevatedCache, WhatSomeoneElseMadeIsMovedAsideWithAllItHolds) {
    scratch_directory dir;
    // Someone's folder, with a file and a folder in it.
    std::wstring folder = dir / L"Torvex Onefile";
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), NULL));
    // The nested folder and its file show that the whole tree moves with the rename, not just an
    // empty top folder.
    ASSERT_TRUE(CreateDirectoryW((folder + L"\\S-1-5-21-1").c_str(), NULL));
    write_file(folder + L"\\S-1-5-21-1\\version.dll", "planted");
    EXPECT_TRUE(move_aside_unless_administrators_own(folder.c_str()));
    // The old name must be free for either kind, or the launcher could not make its own folder
    // there.
    EXPECT_FALSE(file_exists(folder) || directory_exists(folder));
    std::wstring aside = moved_aside_name(dir, L"Torvex Onefile");
    // The fixed part has 27 characters and a 16-character suffix follows, 43 in all. The suffix
    // keeps the names of several moved folders apart.
    ASSERT_EQ(aside.size(), std::wstring(L"Torvex Onefile.moved-aside-").size() + 16) << aside;
    EXPECT_EQ(read_file(dir / aside + L"\\S-1-5-21-1\\version.dll"), "planted");
    // A file in a folder's place: moved aside, its content kept.
    std::wstring account = dir / L"S-1-5-21-2";
    write_file(account, "a file where the folder goes");
    EXPECT_TRUE(move_aside_unless_administrators_own(account.c_str()));
    EXPECT_FALSE(file_exists(account));
    EXPECT_EQ(read_file(dir / moved_aside_name(dir, L"S-1-5-21-2")), "a file where the folder goes");
    // Nothing there: nothing done, nothing made.
    std::wstring absent = dir / L"S-1-5-21-3";
    // False says that nothing was moved; the two checks below make sure the call did not create
    // the folder or an aside copy either.
    EXPECT_FALSE(move_aside_unless_administrators_own(absent.c_str()));
    EXPECT_FALSE(directory_exists(absent));
    EXPECT_EQ(moved_aside_name(dir, L"S-1-5-21-3"), L"");
    // A folder in which a file is held open, as a running program's is: Windows refuses to rename it,
    // and it stays as it is; Wine renames it. Either way nothing in it is lost and the handle still reads.
    std::wstring busy = dir / L"S-1-5-21-4";
    ASSERT_TRUE(CreateDirectoryW(busy.c_str(), NULL));
    write_file(busy + L"\\app.exe", "running");
    // Shared for reading only. Without delete sharing, Windows refuses to rename a folder above
    // the open file.
    HANDLE held = CreateFileW((busy + L"\\app.exe").c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    bool moved = move_aside_unless_administrators_own(busy.c_str());
    // The return value decides where the content is looked for, so it has to agree with what
    // really happened: a wrong answer makes the last read of this test come back as "<missing>".
    std::wstring now = moved ? dir / moved_aside_name(dir, L"S-1-5-21-4") : busy;
    char text[8] = {};
    DWORD read = 0;
    // Reads 7 bytes, the length of "running", through the handle opened before the move. The
    // eighth byte of text stays zero.
    EXPECT_TRUE(ReadFile(held, text, 7, &read, NULL));
    EXPECT_EQ(std::string(text, read), "running");
    // Closed before the scratch directory's destructor runs, which could not delete the file while
    // this handle denies deletion.
    CloseHandle(held);
    EXPECT_EQ(read_file(now + L"\\app.exe"), "running");
}

// Following the link would rename or change a folder of someone else's choosing, with the
// launcher's rights. The test therefore checks both ends: the link is gone to its new name, and
// the folder it leads to is where it was.
TEST(ElevatedCache, ALinkInTheCachesPlaceIsMovedAsTheLinkItIsWhatItLeadsToUntouched) {
    scratch_directory dir;
    // Lies beside the link under an absolute path, so the link still resolves after it has been
    // renamed.
    std::wstring elsewhere = dir / L"elsewhere";
    ASSERT_TRUE(CreateDirectoryW(elsewhere.c_str(), NULL));
    write_file(elsewhere + L"\\theirs.txt", "not the launcher's");
    std::wstring link = dir / L"Torvex Onefile";
    // Wine 8 answers success and makes no link at all: there only Windows shows this.
    if (!CreateSymbolicLinkW(link.c_str(), elsewhere.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) ||
        GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) {
        GTEST_SKIP() << "no symbolic link could be made here";
    }
    EXPECT_TRUE(move_aside_unless_administrators_own(link.c_str()));
    std::wstring aside = moved_aside_name(dir, L"Torvex Onefile");
    // Stops here when no moved link is found, since an empty name would make the last read look in
    // the scratch directory itself.
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(read_file(elsewhere + L"\\theirs.txt"), "not the launcher's");
    EXPECT_TRUE(directory_exists(elsewhere));
    // Reads through the moved link, which shows that it was renamed as a link and not replaced by
    // an empty folder.
    EXPECT_EQ(read_file(dir / aside + L"\\theirs.txt"), "not the launcher's") << "the link no longer leads there";
}
