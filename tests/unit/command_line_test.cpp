// The child's command line: argument 0 replaced by the launcher's path, the rest handed on as typed.
#include "../../child/child.h"
#include "test_support.h"

#include <string>

TEST(ChildCommandLine, ArgumentZeroEndsByTheSystemsRule) {
    struct case_t {
        std::wstring line;
        std::wstring rest;
    } cases[] = {
        {L"app.exe", L""},
        {L"app.exe -e \"console.log(\"\"hi\"\")\"", L" -e \"console.log(\"\"hi\"\")\""},
        {L"\"C:\\My Apps\\app.exe\" a  b", L" a  b"},
        {L"\"C:\\My Apps\\app.exe\"", L""},
        {L"\"C:\\dir\\\"x y", L"x y"},         // no escapes in argument 0: the backslash ends nothing
        {L"C:\\dir\\app.exe\tx", L"\tx"},     // a tab is a blank too
        {L"\"unterminated and more", L""},
        {L"", L""},
        {L" leading", L" leading"},           // argument 0 is empty
        {L"a\"b c\" d", L" c\" d"},           // a quote inside argument 0 does not open one
    };
    for (const case_t &c : cases) {
        EXPECT_EQ(std::wstring(after_argument0(c.line.c_str())), c.rest) << ::testing::PrintToString(c.line);
    }
}

TEST(ChildCommandLine, LauncherPathQuotedThenTheRestUnchanged) {
    build_child_command_line();
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(NULL, self, MAX_PATH);
    std::wstring expected = L"\"" + std::wstring(self) + L"\"" + after_argument0(GetCommandLineW());
    EXPECT_EQ(std::wstring(child_command_line), expected);
}
