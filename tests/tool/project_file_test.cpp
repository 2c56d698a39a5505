// The project file's reader: what a JSON object of options may hold, and the lines it names when it
// cannot be read.
#include "errors.h"
#include "project_file.h"

#include <gtest/gtest.h>

using namespace torvex;

TEST(ProjectFile, ReadsTextsNumbersBooleansAndListsInOrder) {
    std::vector<project_setting> s = parse_project_file(
        "\xEF\xBB\xBF{\n  \"app-dir\": \"dist\\\\app\",\n  \"level\": 19,\n  \"quiet\": true, \"unchecked\": false,\n"
        "  \"exclude\": [\"*.pdb\", \"logs/\"], \"empty\": [],\n  \"product\": \"Caf\\u00e9 \\ud83d\\ude00 \\\"q\\\"\"\n}\n",
        "t.json");
    ASSERT_EQ(s.size(), 7u);
    EXPECT_EQ(s[0].key, "app-dir");
    EXPECT_EQ(s[0].value, "dist\\app");
    EXPECT_EQ(s[0].line, 2);
    EXPECT_EQ(s[1].kind, project_setting::number);
    EXPECT_EQ(s[1].value, "19");
    EXPECT_EQ(s[2].kind, project_setting::boolean);
    EXPECT_EQ(s[2].value, "true");
    EXPECT_EQ(s[3].value, "false");
    EXPECT_EQ(s[4].items, (std::vector<std::string>{"*.pdb", "logs/"}));
    EXPECT_EQ(s[4].line, 5);
    EXPECT_TRUE(s[5].items.empty());
    EXPECT_EQ(s[6].value, "Caf\xC3\xA9 \xF0\x9F\x98\x80 \"q\"");
    EXPECT_TRUE(parse_project_file(" { } ", "t.json").empty());
}

TEST(ProjectFile, WhatCannotBeReadIsRefusedWithItsLine) {
    struct {
        const char *text;
        const char *says;
    } cases[] = {
        {"", "line 1: expected the file to be one JSON object"},
        {"[1]", "line 1: expected the file to be one JSON object"},
        {"{\"a\": 1,\n \"a\": 2}", "line 2: \"a\" is given twice"},
        {"{\"a\": 1\n \"b\": 2}", "line 2: expected ',' or '}'"},
        {"{\"a\": 1,}", "expected a text in double quotes"},
        {"{\"a\": {\"b\": 1}}", "\"a\" wants a text, a number, true or false, or a list of texts"},
        {"{\"a\": [1]}", "the list of \"a\" holds texts only"},
        {"{\"a\": null}", "\"a\" is null: leave the key out instead"},
        {"{\"a\": \"x}", "a text without its closing quote"},
        {"{\"a\": \"\\q\"}", "an unknown escape \\q"},
        {"{\"a\": \"\\ud800\"}", "an unpaired surrogate escape"},
        {"{\"a\": \"\xff\"}", "not valid UTF-8"},
        {"{\"a\": \"tab\there\"}", "a control character inside a text"},
        {"{\"a\": 1} x", "something after the object's closing '}'"},
        {"{\"a\": tru}", "wants a text, a number"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parse_project_file(c.text, "t.json");
            ADD_FAILURE() << "read";
        } catch (const failure &f) {
            EXPECT_EQ(f.code(), exit_usage);
            EXPECT_NE(std::string(f.what()).find(c.says), std::string::npos) << f.what();
            EXPECT_EQ(std::string(f.what()).rfind("'t.json', line ", 0), 0u) << f.what();
        }
    }
}
