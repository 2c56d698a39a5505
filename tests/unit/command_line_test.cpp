// The child's command line: argument 0 replaced by the launcher's path, the rest handed on as typed.
#include "../../child/child.h"
#include "test_support.h"

#include <stdio.h>
#include <wchar.h>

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

int run_command_line_child() {
    wchar_t result_path[1024];
    if (!GetEnvironmentVariableW(L"TORVEX_UNIT_RESULT", result_path, 1024)) {
        fprintf(stderr, "%s: TORVEX_UNIT_RESULT is not set\n", child_command_line_mode);
        return 2;
    }
    build_child_command_line();
    write_file(result_path, std::string(reinterpret_cast<const char *>(child_command_line),
                                        wcslen(child_command_line) * sizeof(wchar_t)));
    return 0;
}

// A copy of this program started with a command line of our choosing, whatever its argument 0 says:
// the line it would give its child, whole.
TEST(ChildCommandLine, LauncherPathQuotedThenTheRestUnchanged) {
    scratch_directory dir;
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(NULL, self, MAX_PATH);
    std::wstring copy = dir / L"My App.exe";
    ASSERT_TRUE(CopyFileW(self, copy.c_str(), FALSE));
    std::wstring result_file = dir / L"line.bin";
    environment_override result_var(L"TORVEX_UNIT_RESULT", result_file.c_str());
    // What follows argument 0 is handed on unit for unit: blanks, quotes and backslashes as typed.
    struct case_t {
        std::wstring argument0;  // as the caller typed it
        std::wstring rest;
    } cases[] = {
        {L"\"" + copy + L"\"", L" --child-command-line a  \"b c\""},
        // Argument 0 need not name the program: the child sees the launcher's own path all the same.
        {L"app", L" --child-command-line \"x\\\"y\" \\\\"},
        {L"\"C:\\No Such\\other.exe\"", L"\t--child-command-line \"\"\"\""},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.argument0 + c.rest));
        DeleteFileW(result_file.c_str());
        std::wstring command = c.argument0 + c.rest;
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process = {};
        ASSERT_TRUE(CreateProcessW(copy.c_str(), &command[0], NULL, NULL, FALSE, CREATE_NO_WINDOW, NULL, NULL,
                                   &startup, &process));
        WaitForSingleObject(process.hProcess, 60000);
        DWORD child_exit = 1;
        GetExitCodeProcess(process.hProcess, &child_exit);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        EXPECT_EQ(child_exit, 0u);
        std::string bytes = read_file(result_file);
        std::wstring line(reinterpret_cast<const wchar_t *>(bytes.data()), bytes.size() / sizeof(wchar_t));
        EXPECT_EQ(line, L"\"" + copy + L"\"" + c.rest);
    }
    DeleteFileW(copy.c_str());
}
