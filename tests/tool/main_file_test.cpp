// --main as users give it, and the launcher's name when -o is left out.
#include "errors.h"
#include "main_file.h"
#include "test_helpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace torvex;

namespace {
struct app_folder : app_directory {
    app_folder() : app_directory("torvex-main-file", "dist") {}
};

// Runs in the temporary folder, as a user who typed paths relative to it.
struct in_folder {
    explicit in_folder(const fs::path &where) : before(fs::current_path()) { fs::current_path(where); }
    ~in_folder() { fs::current_path(before); }
    fs::path before;
};

std::string failure_text(const fs::path &app, const std::optional<std::string> &given, exit_code *code = nullptr) {
    std::string message = "(accepted)";
    exit_code got = failure_code([&] { choose_main_file(app, given); }, &message);
    if (code != nullptr) *code = got;
    return message;
}
}  // namespace

TEST(MainFile, WhatUsersTypeIsTakenWhenItNamesExactlyOneFileAndSaidSo) {
    app_folder t;
    t.file("MyApp.exe");
    t.file("bin/Tool.exe");
    t.file("readme.txt");
    in_folder here(t.root());
    struct {
        std::optional<std::string> given;
        std::string main;
        bool noted;
    } cases[] = {
        {"MyApp.exe", "MyApp.exe", false},
        {"./MyApp.exe", "MyApp.exe", false},
        {"bin\\Tool.exe", "bin/Tool.exe", false},
        {"myapp.EXE", "MyApp.exe", true},      // another letter case
        {"MyApp", "MyApp.exe", true},          // without .exe
        {"BIN/tool", "bin/Tool.exe", true},    // both, in a folder
        {"dist/MyApp.exe", "MyApp.exe", true}, // relative to the current folder
        {(t.app() / "bin" / "Tool.exe").string(), "bin/Tool.exe", true},  // absolute
        {"../dist/bin/Tool.exe", "bin/Tool.exe", true},                   // through ".." but inside
        {std::nullopt, "MyApp.exe", true},     // the one .exe at the top
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.given.value_or("(none)"));
        main_choice chosen = choose_main_file("dist", c.given);
        EXPECT_EQ(chosen.main, c.main);
        EXPECT_EQ(chosen.note.has_value(), c.noted);
        if (chosen.note) {
            EXPECT_NE(chosen.note->find(c.main), std::string::npos) << *chosen.note;
        }
    }
}

TEST(MainFile, WhatCannotBeTakenForSureIsRefusedNamingTheExecutablesThere) {
    app_folder t;
    t.file("A.exe");
    t.file("b.EXE");
    t.file("lib/a.exe");
    std::ofstream(t.root() / "outside.exe") << "x";
    in_folder here(t.root());
    struct {
        std::optional<std::string> given;
        exit_code code;
        std::string says;
    } cases[] = {
        {std::nullopt, exit_usage, "2 .exe files at its top (A.exe, b.EXE)"},
        {"missing.exe", exit_bad_input, "relative to --app-dir; the .exe files at its top: A.exe, b.EXE"},
        {"lib", exit_bad_input, "is a directory"},
        {"outside.exe", exit_bad_input, "lies outside the application directory"},
        {"../outside.exe", exit_bad_input, "lies outside the application directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.given.value_or("(none)"));
        exit_code code = exit_ok;
        std::string text = failure_text("dist", c.given, &code);
        EXPECT_EQ(code, c.code) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
}

TEST(MainFile, TwoNamesThatDifferOnlyInCaseAreNeverGuessedBetween) {
    app_folder t;
    t.file("Tool.exe");
    t.file("TOOL.exe");
    in_folder here(t.root());
    EXPECT_NE(failure_text("dist", "tool.exe").find("is not a file in 'dist'"), std::string::npos);
    EXPECT_NE(failure_text("dist", "tool").find("the .exe files at its top: TOOL.exe, Tool.exe"), std::string::npos);
}

TEST(MainFile, AnApplicationDirectoryWithNoExecutableAtItsTopSaysWhereTheyAre) {
    app_folder t;
    t.file("bin/app.exe");
    t.file("data.txt");
    std::string text = failure_text(t.app(), std::nullopt);
    EXPECT_NE(text.find("no .exe at its top"), std::string::npos) << text;
    EXPECT_NE(text.find("bin/app.exe"), std::string::npos) << text;
}

TEST(MainFile, TheDefaultOutputIsTheProductNameWhenWindowsCanHoldIt) {
    EXPECT_EQ(default_output("MyApp"), fs::path("MyApp.exe"));
    for (const char *bad : {"", "My:App", "a/b", "CON", "tab\there"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(default_output(bad), failure);
    }
}
