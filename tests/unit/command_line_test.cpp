// Quoting of the child's arguments: the platform's splitting must give every argument back unchanged.
#include "../../child/child.h"
#include "test_support.h"

#include <shellapi.h>

#include <string>
#include <vector>

namespace {
std::wstring quoted(const std::wstring &argument) {
    static wchar_t units[command_line_capacity];
    wide_text text = wide_text_over(units, command_line_capacity);
    append_quoted_argument(&text, argument.c_str());
    return units;
}

std::vector<std::wstring> split(const std::wstring &command_line) {
    int count = 0;
    wchar_t **arguments = CommandLineToArgvW(command_line.c_str(), &count);
    std::vector<std::wstring> out(arguments, arguments + count);
    LocalFree(arguments);
    return out;
}
}  // namespace

TEST(ChildCommandLine, QuotingCases) {
    struct case_t {
        std::wstring argument;
        std::wstring expected;
    } cases[] = {
        {L"plain", L"plain"},
        {L"C:\\dir\\", L"C:\\dir\\"},                     // nothing to quote: backslashes stay single
        {L"a b", L"\"a b\""},
        {L"a\tb", L"\"a\tb\""},
        {L"a\nb", L"\"a\nb\""},
        {L"a\vb", L"\"a\vb\""},
        {L"C:\\my dir\\file", L"\"C:\\my dir\\file\""},   // a backslash before an ordinary unit stays single
        {L"C:\\my dir\\", L"\"C:\\my dir\\\\\""},          // trailing backslashes doubled before the quote
        {L"C:\\my dir\\\\", L"\"C:\\my dir\\\\\\\\\""},
        {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
        {L"a\\\"b", L"\"a\\\\\\\"b\""},                    // 1 backslash before a quote: 3
        {L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},              // 2 backslashes before a quote: 5
        {L"\"", L"\"\\\"\""},
        {L"", L"\"\""},                                    // an empty argument survives as ""
        {L"\u00fcber \u65e5\u672c", L"\"\u00fcber \u65e5\u672c\""},
        {L"--flag=x\\y", L"--flag=x\\y"},
    };
    for (const case_t &c : cases) {
        std::wstring text = quoted(c.argument);
        EXPECT_EQ(text, c.expected) << ::testing::PrintToString(c.argument);
        std::vector<std::wstring> back = split(L"prog " + text + L" next");
        ASSERT_EQ(back.size(), 3u) << ::testing::PrintToString(text);
        EXPECT_EQ(back[1], c.argument) << ::testing::PrintToString(text);
        EXPECT_EQ(back[2], L"next");
    }
}

TEST(ChildCommandLine, WholeListRoundTrips) {
    const std::vector<std::wstring> arguments = {L"C:\\Program Files\\Vorlane\\app.exe", L"", L"a b", L"",
                                                 L"x\\\"y\\", L"tab\there", L"end\\"};
    static wchar_t units[command_line_capacity];
    wide_text text = wide_text_over(units, command_line_capacity);
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) wide_text_append_unit(&text, L' ');
        append_quoted_argument(&text, arguments[i].c_str());
    }
    EXPECT_EQ(std::wstring(units).rfind(L"\"C:\\Program Files\\Vorlane\\app.exe\" ", 0), 0u);
    EXPECT_EQ(split(units), arguments);
}

TEST(ChildCommandLineDeathTest, CommandLineThatDoesNotFitEndsTheProcess) {
    static wchar_t units[command_line_capacity];
    wide_text text = wide_text_over(units, command_line_capacity);
    std::wstring piece(1000, L'x');
    for (int i = 0; i < 32; ++i) append_quoted_argument(&text, piece.c_str());
    EXPECT_EQ(text.length, 32000u);
    append_quoted_argument(&text, std::wstring(767, L'y').c_str());  // exactly 32767 units
    EXPECT_EXIT(wide_text_append_unit(&text, L' '), abnormal_end_code(), "^$");
}
