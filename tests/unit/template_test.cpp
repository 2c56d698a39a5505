// Template expansion: grammar, capacity rules, the machine's placeholders and the run-scoped values.
#include "../../launcher/launcher.h"
#include "../../templates/templates.h"
#include "../../format/onefile_format.h"
#include "../../payload/payload.h"
#include "test_support.h"

#include <shlobj.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace {
// Both halves matter: an expansion that fails still leaves the text written before the failure,
// and the tests check it. "ab{NOSUCH}cd" gives false together with "ab".
struct expansion {
    bool ok;
    std::wstring text;
};

expansion expand(const std::wstring &template_text, size_t capacity = 4096) {
    // The capacity counts the terminator: "abc" fits in 4, "abcd" does not. The fill is '#' and
    // not zero, so the terminator that ends the returned text can only come from expand_template.
    std::vector<wchar_t> output(capacity + 1, L'#');
    bool ok = expand_template(output.data(), template_text.c_str(), capacity);
    return {ok, output.data()};
}

// Variables that a run-scoped placeholder stores; each test starts without them.
class RunScoped : public ::testing::Test {
protected:
    // The fixture is built anew for each test, so what an expansion stores during one test is
    // undone by these destructors before the next one starts.
    environment_override start_{L"TORVEX_ONEFILE_START", nullptr};
    environment_override time_us_{L"TORVEX_ONEFILE_TIME_US", nullptr};
    environment_override random_{L"TORVEX_ONEFILE_RANDOM", nullptr};
    environment_override parent_{L"TORVEX_ONEFILE_PARENT", nullptr};
};

std::wstring environment(const wchar_t *name) {
    // GetEnvironmentVariableW returns 0 for an empty variable as well as a missing one, so both
    // read as "<unset>" here.
    wchar_t buffer[256];
    DWORD n = GetEnvironmentVariableW(name, buffer, 256);
    return n == 0 ? L"<unset>" : std::wstring(buffer, n);
}
}  // namespace

TEST(TemplateGrammar, Cases) {
    const std::wstring temp = temp_directory_without_separator();
    struct case_t {
        const wchar_t *template_text;
        size_t capacity;
        bool ok;
        std::wstring text;
    } cases[] = {
        {L"", 4096, true, L""},
        {L"", 1, true, L""},
        {L"plain Text \u00e9\\x/y", 4096, true, L"plain Text \u00e9\\x/y"},
        {L"{TEMP}", 4096, true, temp},
        {L"{temp}", 4096, true, temp},
        {L"{Temp}", 4096, true, temp},
        {L"{A{TEMP}", 4096, true, temp},          // a second "{" starts the name again
        {L"x{TEMP", 4096, true, L"x"},            // an open name is dropped
        {L"{}", 4096, false, L""},
        {L"{NOSUCH}", 4096, false, L""},
        {L"ab{NOSUCH}cd", 4096, false, L"ab"},
        {L"a}b", 4096, true, L"a}b"},              // "}" outside a name is literal text
        {L"{TEMP}\\onefile.tmp", 4096, true, temp + L"\\onefile.tmp"},
        {L"{PRODUCT}-{version}_{COMPANY}", 4096, true, L"Vorlane-1.3.0_Torvex Test Company"},
        {L"{FILE_VERSION}/{PRODUCT_VERSION}", 4096, true, L"1.3.0.0/1.3.1.0"},
        {L"{HOME}", 4096, true, known_folder(CSIDL_PROFILE)},
        {L"{CACHE_DIR}\\Vorlane\\1.3.0", 4096, true, known_folder(CSIDL_LOCAL_APPDATA) + L"\\Vorlane\\1.3.0"},
        {L"abc", 4, true, L"abc"},                 // a literal that exactly fits
        {L"abcd", 4, false, L"abc"},               // one that does not: false, not an abnormal end
        {L"ab\\{TEMP}", 5, true, L"ab"},           // {TEMP} adds nothing and takes the "\" before it
        {L"ab\\\\{TEMP}x", 6, true, L"abx"},
    };
    for (const case_t &c : cases) {
        // The smallest capacities leave no room for the folder. With 5, "ab\" already takes three
        // units and the terminator a fourth. With 6, both backslashes before {TEMP} go and the "x"
        // after it still lands directly behind "ab".
        expansion result = expand(c.template_text, c.capacity);
        EXPECT_EQ(result.ok, c.ok) << "template " << ::testing::PrintToString(std::wstring(c.template_text));
        // Compared for failed expansions too, since the text kept up to the bad placeholder is
        // part of the expected behaviour.
        EXPECT_EQ(result.text, c.text) << "template " << ::testing::PrintToString(std::wstring(c.template_text));
    }
}

// The launcher's half of the contract with torvex: every placeholder of the shared list, which the
// tool accepts in a template, expands here, in any letter case; a name beside them does not.
TEST(TemplateGrammar, EveryPlaceholderTheToolAcceptsExpands) {
    for (const char *name : template_placeholder_names) {
        std::wstring upper, lower;
        for (const char *p = name; *p != '\0'; ++p) {
            upper.push_back(static_cast<wchar_t>(*p));
            // Adding 32 turns 'A' (65) into 'a' (97). Characters outside A to Z, such as the
            // underscore in a name, are left alone.
            lower.push_back(static_cast<wchar_t>(*p >= 'A' && *p <= 'Z' ? *p + 32 : *p));
        }
        // Only success is checked, because many of the values depend on the machine or the run.
        EXPECT_TRUE(expand(L"{" + upper + L"}").ok) << name;
        EXPECT_TRUE(expand(L"{" + lower + L"}").ok) << name;
    }
    // A known name followed by one more letter: a lookup that compared only the known name's
    // length would accept it.
    EXPECT_FALSE(expand(L"{TEMPX}").ok);
}

TEST(TemplateGrammar, NameLongerThanItsBufferIsUnknownAndNeverOverflows) {
    std::wstring long_name(5000, L'T');
    EXPECT_FALSE(expand(L"x{" + long_name + L"}").ok);
    // The prefix of an overlong name must not be mistaken for a short one.
    EXPECT_FALSE(expand(L"{TEMP" + std::wstring(2000, L' ') + L"}").ok);
    // The second "{" must clear whatever was remembered about the overlong name, so that the
    // {TEMP} after it is recognised as usual.
    EXPECT_EQ(expand(L"{" + long_name + L"{TEMP}").text, temp_directory_without_separator());
}

TEST(TemplateGrammar, CacheDirectoryLiesInTheUsersLocalApplicationData) {
    expansion result = expand(L"{CACHE_DIR}\\Vorlane\\1.3.0");
    ASSERT_TRUE(result.ok);
    // rfind with position 0 can only match at the start, which makes this a prefix test. It is
    // case-sensitive and relies on the lower-case "users" of a Wine prefix.
    EXPECT_EQ(result.text.rfind(L"C:\\users\\", 0), 0u) << ::testing::PrintToString(result.text);
    // Searched for and not compared whole, because the user's name stands between the two checked
    // pieces.
    EXPECT_NE(result.text.find(L"\\AppData\\Local\\Vorlane\\1.3.0"), std::wstring::npos);
}

TEST(TemplateCapacityDeathTest, ValueThatDoesNotFitEndsTheProcess) {
    // A placeholder's value that does not fit aborts, where literal text that does not fit only
    // returns false. EXPECT_EXIT runs the statement in a child process, and "^$" demands that
    // nothing reaches standard error.
    EXPECT_EXIT(expand(L"{COMPANY}", 5), abnormal_end_code(), "^$");
    // "Vorlane" and its terminator need 8 units and would fit in 9 on their own. The "abc" before
    // them raises the need to 11, so the room left must be counted from what is already written.
    EXPECT_EXIT(expand(L"abc{PRODUCT}", 9), abnormal_end_code(), "^$");
    // Exactly fitting values are fine.
    EXPECT_EQ(expand(L"{PRODUCT}", 8).text, L"Vorlane");
}

TEST(TemplateProgram, ProgramIsTheModulePath) {
    wchar_t module[MAX_PATH];
    GetModuleFileNameW(NULL, module, MAX_PATH);
    EXPECT_EQ(expand(L"{PROGRAM}").text, module);
    // Cut short by the capacity, not refused.
    expansion small = expand(L"{PROGRAM}", 8);
    EXPECT_TRUE(small.ok);
    // One of the 8 units is the terminator, so 7 characters of the path remain.
    EXPECT_EQ(small.text, std::wstring(module).substr(0, 7));
}

// Run in a copy of this program placed at a chosen path, where the module path decides the expansion.
int run_expand_from_environment_child() {
    wchar_t template_text[1024], result_path[1024];
    if (!GetEnvironmentVariableW(L"TORVEX_UNIT_EXPAND", template_text, 1024) ||
        !GetEnvironmentVariableW(L"TORVEX_UNIT_RESULT", result_path, 1024)) {
        fprintf(stderr, "%s: TORVEX_UNIT_EXPAND and TORVEX_UNIT_RESULT are not both set\n", child_expand_from_environment);
        return 2;
    }
    expansion result = expand(template_text);
    std::string narrow(result.text.begin(), result.text.end());
    write_file(result_path, (result.ok ? "ok:" : "failed:") + narrow);
    return 0;
}

TEST(TemplateProgram, CutsDependOnTheModulePath) {
    scratch_directory dir;
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(NULL, self, MAX_PATH);
    struct case_t {
        std::wstring file_name;
        std::wstring expected_base;  // relative to dir
    } cases[] = {{L"Tool.EXE", L"\\Tool"}, {L"Tool.exe.bak", L"\\Tool.exe.bak"}, {L"x.Exe", L"\\x"}};
    for (const case_t &c : cases) {
        std::wstring copy = dir / c.file_name;
        ASSERT_TRUE(CopyFileW(self, copy.c_str(), FALSE));
        std::wstring result_file = dir / L"result.txt";
        environment_override expand_var(L"TORVEX_UNIT_EXPAND", L"[{PROGRAM_BASE}][{PROGRAM_DIR}]");
        environment_override result_var(L"TORVEX_UNIT_RESULT", result_file.c_str());
        std::wstring command = L"\"" + copy + L"\" " + to_wide(child_expand_from_environment);
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process = {};
        ASSERT_TRUE(CreateProcessW(copy.c_str(), &command[0], NULL, NULL, FALSE, CREATE_NO_WINDOW, NULL, NULL,
                                   &startup, &process));
        WaitForSingleObject(process.hProcess, 60000);
        DWORD child_exit = 1;
        GetExitCodeProcess(process.hProcess, &child_exit);
        EXPECT_EQ(child_exit, 0u);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        std::string dir_narrow(dir.path().begin(), dir.path().end());
        std::string base_narrow(c.expected_base.begin(), c.expected_base.end());
        EXPECT_EQ(read_file(result_file), "ok:[" + dir_narrow + base_narrow + "][" + dir_narrow + "]")
            << ::testing::PrintToString(c.file_name);
        DeleteFileW(copy.c_str());
    }
}

TEST_F(RunScoped, GeneratorGivesTheKnownValuesForKnownStates) {
    // Eleven characters and the terminator.
    wchar_t text[12];
    random_text_from_state(1, text);
    EXPECT_STREQ(text, L"IQHFT9HQGrI");
    random_text_from_state(2, text);
    EXPECT_STREQ(text, L"QgKCBhojWbY");
    // State 0 must behave as state 1 does, giving the same text.
    random_text_from_state(0, text);
    EXPECT_STREQ(text, L"IQHFT9HQGrI");
}

TEST_F(RunScoped, EachValueIsMadeOnceStoredAndReadBack) {
    struct case_t {
        const wchar_t *placeholder;
        const wchar_t *variable;
        size_t length;  // 0: any
        const wchar_t *alphabet;
    } cases[] = {
        {L"{RANDOM}", L"TORVEX_ONEFILE_RANDOM", 11,
         L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"},
        {L"{TIME_US}", L"TORVEX_ONEFILE_TIME_US", 6, L"0123456789"},
        {L"{TIME}", L"TORVEX_ONEFILE_START", 0, L"0123456789"},
    };
    for (const case_t &c : cases) {
        expansion first = expand(std::wstring(L"a-") + c.placeholder);
        ASSERT_TRUE(first.ok);
        // Drops the "a-", which is there to show that a value also expands correctly behind
        // literal text.
        std::wstring value = first.text.substr(2);
        if (c.length != 0) {
            EXPECT_EQ(value.size(), c.length) << ::testing::PrintToString(value);
        }
        EXPECT_GE(value.size(), 1u);
        EXPECT_EQ(value.find_first_not_of(c.alphabet), std::wstring::npos) << ::testing::PrintToString(value);
        EXPECT_EQ(environment(c.variable), value);
        // Lets the clock move on, so that a time made afresh would differ: 2 ms is 20,000 ticks of
        // 100 ns.
        Sleep(2);
        EXPECT_EQ(expand(c.placeholder).text, value) << "a second expansion in the same run must agree";
    }
    // {TIME} is 100 ns ticks since 1601: today that is 18 digits.
    EXPECT_EQ(environment(L"TORVEX_ONEFILE_START").size(), 18u);
}

TEST_F(RunScoped, StoredValuesAreTakenAsTheyStand) {
    SetEnvironmentVariableW(L"TORVEX_ONEFILE_START", L"not a number");
    SetEnvironmentVariableW(L"TORVEX_ONEFILE_TIME_US", L"12");
    SetEnvironmentVariableW(L"TORVEX_ONEFILE_RANDOM", L"r");
    SetEnvironmentVariableW(L"TORVEX_ONEFILE_PARENT", L"00123");
    // Stored values are copied as text, not parsed: the start time need not be a number, lengths
    // are not enforced, and the process id keeps its leading zeros.
    EXPECT_EQ(expand(L"{TIME}|{TIME_US}|{RANDOM}|{PID}").text, L"not a number|12|r|00123");
}

TEST_F(RunScoped, EmptyStoredValueIsReplacedByAFreshOne) {
    // An empty string leaves the variable defined but empty, unlike NULL, which would remove it.
    SetEnvironmentVariableW(L"TORVEX_ONEFILE_RANDOM", L"");
    std::wstring value = expand(L"{RANDOM}").text;
    EXPECT_EQ(value.size(), 11u);
    EXPECT_EQ(environment(L"TORVEX_ONEFILE_RANDOM"), value);
}

TEST_F(RunScoped, PidWithoutTheVariableIsThisProcessAndStoresNothing) {
    EXPECT_EQ(expand(L"{PID}").text, std::to_wstring(GetCurrentProcessId()));
    EXPECT_EQ(environment(L"TORVEX_ONEFILE_PARENT"), L"<unset>");
}

TEST_F(RunScoped, PidThatIsNotDigitsEndsTheProcess) {
    // A lenient number parser would let these through: wcstol accepts the signs in "-5" and "+7",
    // and reads 12 from both "12 34" and "12a".
    for (const wchar_t *bad : {L"-5", L"12 34", L"+7", L"12a"}) {
        SetEnvironmentVariableW(L"TORVEX_ONEFILE_PARENT", bad);
        EXPECT_EXIT(expand(L"{PID}"), abnormal_end_code(), "^$") << ::testing::PrintToString(std::wstring(bad));
    }
}

// This test program runs under Wine from Linux, so it holds the full token of a split pair, and asks
// for Windows' elevated rules before anything reads the token (the launcher reads it once): the
// target template expands as in an elevated start, every other expansion as in an ordinary one.
const bool wine_elevation_asked = SetEnvironmentVariableW(L"TORVEX_WINE_ELEVATION", L"1") != 0;

TEST(ElevatedTargetTemplate, CacheAndRunScopedTempLieWhereOnlyAdministratorsWrite) {
    ASSERT_TRUE(wine_elevation_asked);
    ASSERT_TRUE(start_is_elevated()) << "a program Wine starts from Linux, asked for the elevated rules, is elevated";
    wchar_t sid[256];
    ASSERT_TRUE(start_user_sid_text(sid, 256));
    wchar_t windows[MAX_PATH];
    ASSERT_GT(GetSystemWindowsDirectoryW(windows, MAX_PATH), 0u);
    wchar_t program_data[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(NULL, CSIDL_COMMON_APPDATA, NULL, SHGFP_TYPE_CURRENT, program_data), S_OK);
    std::vector<wchar_t> out(4096);
    // The build's flags are the whole test binary's: put back however this test ends.
    struct restore_flags {
        uint32_t kept = torvex_launch_flags;
        ~restore_flags() { torvex_launch_flags = kept; }
    } restore;
    torvex_launch_flags = 0;
    ASSERT_TRUE(expand_target_template(out.data(), L"{CACHE_DIR}\\{PRODUCT}", out.size()));
    EXPECT_EQ(std::wstring(out.data()), std::wstring(program_data) + L"\\Torvex Onefile\\" + sid + L"\\" + torvex_product_name);
    // {TEMP} of a build that keeps its target stays the user's (and is then refused by the check).
    ASSERT_TRUE(expand_target_template(out.data(), L"{TEMP}\\x", out.size()));
    EXPECT_EQ(std::wstring(out.data()), expand(L"{TEMP}\\x").text);
    // A run-scoped {TEMP}: this start's own folder in the system's temporary folder, 128 random bits
    // in its name, made by the expansion and the same for every expansion of the start.
    torvex_launch_flags = launch_remove_after_exit;
    ASSERT_TRUE(expand_target_template(out.data(), L"{TEMP}\\x", out.size()));
    std::wstring run_scoped = out.data();
    std::wstring prefix = std::wstring(windows) + L"\\Temp\\torvex-";
    ASSERT_EQ(run_scoped.compare(0, prefix.size(), prefix), 0) << run_scoped;
    std::wstring name = run_scoped.substr(prefix.size());
    ASSERT_EQ(name.size(), 34u) << run_scoped;
    EXPECT_EQ(name.substr(32), L"\\x");
    EXPECT_EQ(name.find_first_not_of(L"0123456789abcdef"), 32u) << run_scoped;
    std::wstring place = run_scoped.substr(0, run_scoped.size() - 2);
    DWORD attributes = GetFileAttributesW(place.c_str());
    EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) << place;
    ASSERT_TRUE(expand_target_template(out.data(), L"{TEMP}\\y", out.size()));
    EXPECT_EQ(std::wstring(out.data()), place + L"\\y");
    // Held open without delete sharing: nobody renames it away while the start runs.
    EXPECT_FALSE(MoveFileW(place.c_str(), (place + L"-moved").c_str()));
    remove_own_place();
    EXPECT_EQ(GetFileAttributesW(place.c_str()), INVALID_FILE_ATTRIBUTES) << "the empty place stayed";
    torvex_launch_flags = restore.kept;
    // Elsewhere the values are the user's: the splash's feedback file, --args.
    EXPECT_NE(expand(L"{CACHE_DIR}").text.find(L"AppData\\Local"), std::wstring::npos);
    ASSERT_TRUE(expand_fixed_arguments(out.data(), L"{CACHE_DIR}", out.size()));
    EXPECT_EQ(std::wstring(out.data()), expand(L"{CACHE_DIR}").text);
}

// What an elevated start makes is owned by the Administrators group, whatever the machine's policy:
// the token's default owner says so (read back, and on a folder made after).
TEST(ElevatedTargetTemplate, WhatAnElevatedStartMakesIsOwnedByTheAdministrators) {
    SetLastError(0);
    if (!make_administrators_default_owner()) {
        DWORD error = GetLastError();
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        // Wine keeps no default owner of its own (it ignores every owner): there only Windows shows this.
        if (ntdll != NULL && GetProcAddress(ntdll, "wine_get_version") != NULL) {
            GTEST_SKIP() << "Wine does not set a token's default owner (error " << error << ")";
        }
        FAIL() << "the default owner was not set (error " << error << ")";
    }
    HANDLE token = NULL;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    alignas(8) unsigned char buffer[sizeof(TOKEN_OWNER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenOwner, buffer, sizeof buffer, &size));
    CloseHandle(token);
    alignas(8) unsigned char administrators[SECURITY_MAX_SID_SIZE];
    DWORD sid_size = sizeof administrators;
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, NULL, administrators, &sid_size));
    EXPECT_TRUE(EqualSid(reinterpret_cast<TOKEN_OWNER *>(buffer)->Owner, administrators));
}

// What the application leaves in the start's own place keeps the place: it is removed through its
// handle only when empty, never emptied first. (A process of its own: a start makes one place.)
TEST(OwnPlaceDeathTest, APlaceThatHoldsSomethingIsKeptWithWhatItHolds) {
    auto keep_what_it_holds = [] {
        wchar_t place[path_capacity];
        if (!own_place(place, path_capacity)) exit(10);
        std::wstring left = std::wstring(place) + L"\\left-by-the-application.txt";
        HANDLE file = CreateFileW(left.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
        if (file == INVALID_HANDLE_VALUE) exit(11);
        DWORD written = 0;
        WriteFile(file, "kept", 4, &written, NULL);
        CloseHandle(file);
        remove_own_place();
        bool kept = GetFileAttributesW(left.c_str()) != INVALID_FILE_ATTRIBUTES;
        DeleteFileW(left.c_str());
        RemoveDirectoryW(place);
        exit(kept ? 0 : 12);
    };
    EXPECT_EXIT(keep_what_it_holds(), ::testing::ExitedWithCode(0), "");
}
