// The console event handler and the child slot it shares with the main thread.
#include "../../child/child.h"
#include "test_support.h"

#include <stdio.h>

#include <thread>

namespace {
// A copy of this test program, run as a child that sleeps and then exits with a chosen code.
HANDLE start_sleeper(DWORD sleep_ms, DWORD exit_code) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(NULL, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" " + to_wide(child_sleep_then_exit);
    environment_override sleep_var(L"TORVEX_UNIT_SLEEP_MS", std::to_wstring(sleep_ms).c_str());
    environment_override code_var(L"TORVEX_UNIT_EXIT_CODE", std::to_wstring(exit_code).c_str());
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(self, &command[0], NULL, NULL, FALSE, CREATE_NO_WINDOW, NULL, NULL, &startup, &process)) {
        return NULL;
    }
    CloseHandle(process.hThread);
    return process.hProcess;
}

DWORD milliseconds_since(ULONGLONG start) { return static_cast<DWORD>(GetTickCount64() - start); }

// A running child, or (NULL) none yet; unpacking has been prepared, as by then in the launcher.
void put_in_slot(HANDLE process) {
    prepare_console_events();
    lock_child_slot();
    child_process_handle = process;
    child_state = process != NULL ? child_running : child_not_started;
    unlock_child_slot();
}
}  // namespace

int run_sleep_then_exit_child() {
    wchar_t sleep_ms[32], code[32];
    if (!GetEnvironmentVariableW(L"TORVEX_UNIT_SLEEP_MS", sleep_ms, 32) ||
        !GetEnvironmentVariableW(L"TORVEX_UNIT_EXIT_CODE", code, 32)) {
        fprintf(stderr, "%s: TORVEX_UNIT_SLEEP_MS and TORVEX_UNIT_EXIT_CODE are not both set\n", child_sleep_then_exit);
        return 2;
    }
    Sleep(wcstoul(sleep_ms, NULL, 10));
    ExitProcess(wcstoul(code, NULL, 10));
}

TEST(ConsoleEvents, UnhandledTypesAndAnEmptySlotReturnAtOnce) {
    HANDLE child = start_sleeper(30000, 7);
    ASSERT_NE(child, nullptr);
    put_in_slot(child);
    for (DWORD type : {3u, 4u, 7u, 100u}) {
        ULONGLONG start = GetTickCount64();
        EXPECT_FALSE(console_event_handler(type)) << type;
        EXPECT_LT(milliseconds_since(start), 1000u) << type;
        EXPECT_EQ(WaitForSingleObject(child, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "child touched by type " << type;
    }
    TerminateProcess(child, 0);
    CloseHandle(child);
}

// Without an application, every event ends the launcher at once with the code Windows' default
// handling gives an interrupted console program (Wine's would give 0), from the handler itself:
// before unpacking is prepared (the handler is registered first thing) and after.
TEST(ConsoleEventsDeathTest, WithoutAnApplicationEveryEventEndsTheStartWithTheInterruptedCode) {
    const int interrupted = static_cast<int>(0xC000013Au);
    for (DWORD type : {0u, 1u, 2u, 5u, 6u}) {
        EXPECT_EXIT(console_event_handler(type), ::testing::ExitedWithCode(interrupted), "^$") << type;
    }
    put_in_slot(NULL);
    for (DWORD type : {0u, 1u, 2u, 5u, 6u}) {
        EXPECT_EXIT(console_event_handler(type), ::testing::ExitedWithCode(interrupted), "^$") << type;
    }
}

TEST(ConsoleEvents, CtrlCAndBreakAreClaimedAndTheChildDecides) {
    HANDLE child = start_sleeper(1500, 130);
    ASSERT_NE(child, nullptr);
    put_in_slot(child);
    for (DWORD type : {static_cast<DWORD>(CTRL_C_EVENT), static_cast<DWORD>(CTRL_BREAK_EVENT)}) {
        ULONGLONG start = GetTickCount64();
        EXPECT_TRUE(console_event_handler(type)) << type;
        EXPECT_LT(milliseconds_since(start), 500u) << type;
    }
    EXPECT_EQ(WaitForSingleObject(child, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the child was ended for it";
    EXPECT_EQ(wait_for_child(), 130u);
    // The application has ended and the main thread is finishing: still claimed, so it can.
    EXPECT_TRUE(console_event_handler(CTRL_C_EVENT));
    put_in_slot(NULL);
}

TEST(ConsoleEvents, ChildThatIgnoresTheEventIsTerminatedAfterFiveSeconds) {
    HANDLE child = start_sleeper(60000, 42);
    ASSERT_NE(child, nullptr);
    put_in_slot(child);
    ULONGLONG start = GetTickCount64();
    EXPECT_FALSE(console_event_handler(CTRL_CLOSE_EVENT));
    DWORD waited = milliseconds_since(start);
    EXPECT_GE(waited, 4900u);
    EXPECT_LT(waited, 8000u);
    ASSERT_EQ(WaitForSingleObject(child, 2000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 99;
    GetExitCodeProcess(child, &code);
    EXPECT_EQ(code, 0u);
    put_in_slot(NULL);
    CloseHandle(child);
}

TEST(ConsoleEvents, HandlersRacingTheMainThreadNeverUseAClosedHandle) {
    // The child ends at a chosen moment; one handler arrives while it runs, one right as it ends and
    // the main thread closes the handle. Right after the close this thread opens another process,
    // which may get the same handle value: a handler that used the old value then would wait five
    // seconds on, and finally terminate, that innocent process.
    HANDLE bystander = start_sleeper(30000, 5);
    ASSERT_NE(bystander, nullptr);
    for (int round = 0; round < 3; ++round) {
        HANDLE child = start_sleeper(400, 42);
        ASSERT_NE(child, nullptr);
        child_process_handle = NULL;
        put_in_slot(child);
        BOOL results[2] = {TRUE, TRUE};
        // Close events: the ones for which a handler waits on the child's handle.
        std::thread early([&] { results[0] = console_event_handler(CTRL_CLOSE_EVENT); });
        std::thread late([&] {
            Sleep(400);
            results[1] = console_event_handler(CTRL_LOGOFF_EVENT);
        });
        ULONGLONG start = GetTickCount64();
        DWORD code = wait_for_child();
        HANDLE reuse = OpenProcess(PROCESS_ALL_ACCESS, FALSE, GetProcessId(bystander));
        early.join();
        late.join();
        EXPECT_EQ(code, 42u) << round;
        EXPECT_EQ(child_process_handle, nullptr);
        EXPECT_FALSE(results[0]);
        EXPECT_FALSE(results[1]);
        EXPECT_LT(milliseconds_since(start), 4000u) << "a handler waited on a handle that was no longer the child's";
        EXPECT_EQ(WaitForSingleObject(bystander, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "bystander terminated";
        CloseHandle(reuse);
    }
    TerminateProcess(bystander, 0);
    CloseHandle(bystander);
}

TEST(ChildSupervision, ExitCodesPassThroughWhole) {
    for (DWORD expected : {0u, 3u, 259u, 0xC0000005u, 0xFFFFFFFFu}) {
        HANDLE child = start_sleeper(expected == 259u ? 100 : 0, expected);
        ASSERT_NE(child, nullptr);
        put_in_slot(child);
        ULONGLONG start = GetTickCount64();
        EXPECT_EQ(wait_for_child(), expected);
        EXPECT_LT(milliseconds_since(start), 5000u) << "the wait loop must not spin on a child that exits with 259";
        EXPECT_EQ(child_process_handle, nullptr);
    }
}
