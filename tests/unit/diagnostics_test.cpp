// Failure forms and environment access.
#include "../../launcher/launcher.h"
#include "test_support.h"

#include <stdlib.h>

#include <string>
#include <vector>

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Environment values, failure messages and the bounded wide text are tested through what a caller
// or user would see. Values are set by one call and read back through both readers, while messages
// from calls that return are captured from stderr. Calls that end the process run as death tests,
// which match the exit code and the stderr text. Environment variables belong to the whole
// process, so each test removes the ones it set.
TEST(Environment, ValuesRoundTripAndEmptyReadsAsAbsent) {
    struct case_t {
        const wchar_t *value;
        bool present;
    } cases[] = {{L"plain", true}, {L"C:\\with spaces\\and\\backslashes", true}, {L"\u00e9\u4e2d\U0001F600", true},
                 {L"", false}};
    for (const case_t &c : cases) {
        ASSERT_TRUE(set_env_var("TORVEX_UNIT_VALUE", c.value));
        wchar_t *narrow_read = get_env_var("TORVEX_UNIT_VALUE");
        wchar_t *wide_read = get_env_var_w(L"TORVEX_UNIT_VALUE");
        if (c.present) {
            ASSERT_NE(narrow_read, nullptr);
            ASSERT_NE(wide_read, nullptr);
            EXPECT_STREQ(narrow_read, c.value);
            EXPECT_STREQ(wide_read, c.value);
        } else {
            // An empty value reads as null, just like a variable that was never set, so callers
            // cannot tell the two apart.
            EXPECT_EQ(narrow_read, nullptr);
            EXPECT_EQ(wide_read, nullptr);
        }
        // The caller owns what the readers return; free also accepts the null of the empty case.
        free(narrow_read);
        free(wide_read);
    }
    set_env_var("TORVEX_UNIT_VALUE", nullptr);
    EXPECT_EQ(get_env_var("TORVEX_UNIT_VALUE"), nullptr);
    // Without a buffer the system returns the size needed, terminator included, so a variable left
    // empty would give 1. Only a removed one gives 0.
    EXPECT_EQ(GetEnvironmentVariableW(L"TORVEX_UNIT_VALUE", nullptr, 0), 0u);
}

TEST(Environment, ValueOfTheSystemMaximumIsReturnedWhole) {
    std::wstring longest(32767, L'v');
    longest[0] = L'a';
    ASSERT_TRUE(SetEnvironmentVariableW(L"TORVEX_UNIT_LONG", longest.c_str()));
    // Windows keeps all 32767 characters; Wine keeps 32766. Whatever the system holds comes back whole.
    std::vector<wchar_t> held(65536);
    // The buffer is larger than the value, so the result is the length without the terminator,
    // comparable with wcslen below.
    DWORD held_length = GetEnvironmentVariableW(L"TORVEX_UNIT_LONG", held.data(), 65536);
    ASSERT_GE(held_length, 32766u);
    wchar_t *read = get_env_var("TORVEX_UNIT_LONG");
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(wcslen(read), held_length);
    // Compared inside EXPECT_TRUE, so a failure does not print two strings of some 32000
    // characters.
    EXPECT_TRUE(std::wstring(read) == std::wstring(held.data(), held_length));
    free(read);
    SetEnvironmentVariableW(L"TORVEX_UNIT_LONG", nullptr);
}

TEST(EnvironmentDeathTest, NameOf39CharactersFitsAndOf40EndsAbnormally) {
    const char *name39 = "TORVEX_UNIT_NAME_OF_THIRTY_NINE_CHARS_X";
    ASSERT_EQ(strlen(name39), 39u);
    EXPECT_TRUE(set_env_var(name39, L"ok"));
    wchar_t *read = get_env_var(name39);
    ASSERT_NE(read, nullptr);
    EXPECT_STREQ(read, L"ok");
    free(read);
    set_env_var(name39, nullptr);
    // One character more ends the process, in the setter and the getter alike, instead of using a
    // shortened name that could match another variable. The pattern ^$ demands that nothing is
    // written to stderr.
    EXPECT_EXIT(set_env_var("TORVEX_UNIT_NAME_OF_FORTY_CHARACTERS_XYZ", L"x"), abnormal_end_code(), "^$");
    EXPECT_EXIT(get_env_var("TORVEX_UNIT_NAME_OF_FORTY_CHARACTERS_XYZ"), abnormal_end_code(), "^$");
}

TEST(SystemErrorMessage, LineHoldsMessageCodeAndCleanedSystemText) {
    char *text = nullptr;
    FormatMessageA(0x1300, nullptr, ERROR_FILE_NOT_FOUND, 1033, reinterpret_cast<char *>(&text), 0, nullptr);
    ASSERT_NE(text, nullptr) << "the system has no English text for error 2";
    std::string system_text = text;
    ASSERT_TRUE(!system_text.empty() && (system_text.back() == '\n' || system_text.back() == '\r'))
        << "the system text is expected to end in a line break, which the message must drop";
    while (!system_text.empty() && (system_text.back() == '\n' || system_text.back() == '\r')) system_text.pop_back();

    CaptureStderr();
    report_system_error("Error, couldn't launch child", ERROR_FILE_NOT_FOUND);
    // The expected text comes from the system itself, so only the form around it is fixed here.
    EXPECT_EQ(GetCapturedStderr(), "Error, couldn't launch child ([Error 2] " + system_text + ")\n");
}

TEST(SystemErrorMessage, CodesAboveTheSignedRangePrintNegative) {
    CaptureStderr();
    report_system_error("Error, x", 0x80070005u);
    std::string line = GetCapturedStderr();
    // The code is printed as a signed 32-bit number: 0x80070005 is 2147942405, and less 4294967296
    // that is -2147024891. Searching backwards from position 0 can match only at the start of the
    // line.
    EXPECT_EQ(line.rfind("Error, x ([Error -2147024891] ", 0), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - 2), ")\n");
}

TEST(SystemErrorMessage, CodeWithoutSystemTextStillWritesTheWholeLine) {
    CaptureStderr();
    report_system_error("Error, couldn't unpack file to target path.", 0x2000ABCDu);
    std::string line = GetCapturedStderr();
    EXPECT_EQ(line.rfind("Error, couldn't unpack file to target path. ([Error 536914893] ", 0), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - 2), ")\n");
    EXPECT_GT(line.size(), std::string("Error, couldn't unpack file to target path. ([Error 536914893] )\n").size())
        << "a text must stand in for the missing system text";
}

TEST(FailureFormsDeathTest, EachEndsWithItsCodeAndStream) {
    EXPECT_FATAL_MESSAGE(exit_with_message(message_no_memory), "Error, couldn't allocate memory.");
    EXPECT_EXIT(report_expansion_failure(L"{CACHE_DIR}\\Vorlane\\1.3.0"), abnormal_end_code(),
                "^Error, couldn't runtime expand spec '\\{CACHE_DIR\\}\\\\Vorlane\\\\1.3.0'.\n$");
    EXPECT_EXIT((SetLastError(ERROR_PATH_NOT_FOUND), exit_open_failure(L"C:\\t\\a.txt")), ::testing::ExitedWithCode(2),
                "^Error, failed to open 'C:\\\\t\\\\a.txt' for writing.\n$");
    // A lock that outlasted the waits names its cause: another program, not the disk or the path.
    for (DWORD held : {ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION}) {
        EXPECT_EXIT((SetLastError(held), exit_open_failure(L"C:\\t\\a.txt")), ::testing::ExitedWithCode(2),
                    "^Error, failed to open 'C:\\\\t\\\\a.txt' for writing. Another program holds it.\n$");
    }
    // A volume out of space, or out of room for another file (inodes), fails the open itself.
    for (DWORD full : {ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL}) {
        EXPECT_EXIT((SetLastError(full), exit_open_failure(L"C:\\t\\a.txt")), ::testing::ExitedWithCode(2),
                    "^Error, failed to open 'C:\\\\t\\\\a.txt' for writing. The volume is full: it has no room for "
                    "another file.\n$");
    }
    // A system text that names its file as "%1" (Wine: "Bad EXE format for %1.", Windows: "%1 is not a
    // valid Win32 application.") gets the file in its place.
    EXPECT_EXIT((SetLastError(ERROR_BAD_EXE_FORMAT), exit_with_system_error_about(message_launch_failed, L"C:\\t\\app.exe")),
                ::testing::ExitedWithCode(2), "^Error, couldn't launch child \\(\\[Error 193\\] .*'C:\\\\t\\\\app.exe'.*\\)\n$");
    EXPECT_EXIT(abnormal_end(), abnormal_end_code(), "^$");
}

TEST(FailureFormsDeathTest, WideTextsAreWrittenAsUtf8) {
    // Accented, CJK and beyond the basic plane; ASCII stays byte for byte what it was.
    EXPECT_EXIT(report_expansion_failure(L"{TEMP}\\m\u00fcller\\\u65e5\u672c\\\U0001F600"), abnormal_end_code(),
                "^Error, couldn't runtime expand spec '\\{TEMP\\}\\\\m\xC3\xBCller\\\\\xE6\x97\xA5\xE6\x9C\xAC"
                "\\\\\xF0\x9F\x98\x80'.\n$");
    EXPECT_STREQ(message_text(L"plain ASCII"), "plain ASCII");
    // U+00FC needs two bytes in UTF-8: its upper bits give 0xC3 and its low six bits 0xBC.
    EXPECT_STREQ(message_text(L"\u00fc"), "\xC3\xBC");
    EXPECT_STREQ(message_text(L""), "");
}

TEST(WideTextDeathTest, AppendsUpToTheCapacityAndNeverCuts) {
    wchar_t units[4];
    // The capacity counts the terminator, so four units hold three characters.
    wide_text text = wide_text_over(units, 4);
    wide_text_append(&text, L"ab");
    wide_text_append_unit(&text, L'c');
    EXPECT_STREQ(units, L"abc");
    EXPECT_EQ(text.length, 3u);
    // The text is full at length 3: a fourth character would leave no room for the terminator, and
    // the process ends rather than go on with a cut text.
    EXPECT_EXIT(wide_text_append_unit(&text, L'd'), abnormal_end_code(), "^$");
    // The same units can be used again, as a new text starts empty and the append above ran in a
    // child process.
    wide_text other = wide_text_over(units, 4);
    EXPECT_EXIT(wide_text_append(&other, L"abcd"), abnormal_end_code(), "^$");
}
