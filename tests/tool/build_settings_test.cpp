// The settings of a build that are checked before anything is packed: the target template and the versions.
#include "../../format/onefile_format.h"
#include "build.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <cctype>

using namespace torvex;

TEST(BuildSettings, TemplateChecks) {
    struct case_t {
        std::string text;
        bool ok;
    } cases[] = {
        {"{CACHE_DIR}\\{PRODUCT}\\{VERSION}", true}, {"{cache_dir}\\x", true},     {"C:\\fixed\\path", true},
        {"{TEMP}\\{PID}-{RANDOM}-{TIME}-{TIME_US}", true}, {"{PROGRAM_DIR}\\data", true}, {"", false},
        {"{NOSUCH}", false}, {"{}", false}, {"x}y", false}, {"{TEMP", false}, {"{A{TEMP}", false},
        // Reserved characters: refused, except in the prefix that takes the rest as it stands.
        {"C:\\a?b\\{VERSION}", false}, {"C:\\a*\\x", false}, {"{TEMP}\\a|b", false}, {"C:\\x\ty", false},
        {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\x\\{VERSION}", true}, {"\\\\?\\C:\\x", true},
        {"\\\\.\\C:\\x", true}, {"\\\\?\\C:\\x?y", false}, {"C:\\\\?\\x", false},
    };
    for (const case_t &c : cases) EXPECT_EQ(!template_problem(c.text).has_value(), c.ok) << c.text;
}

TEST(BuildSettings, VersionsArePaddedToFourNumbers) {
    EXPECT_EQ(padded_version("1.3.0"), "1.3.0.0");
    EXPECT_EQ(padded_version("2"), "2.0.0.0");
    EXPECT_EQ(padded_version("1.2.3.4"), "1.2.3.4");
    EXPECT_EQ(padded_version("1.2.3.4.5"), "1.2.3.4.5");
    EXPECT_EQ(padded_version("1.3-beta"), "1.3-beta");
    EXPECT_EQ(padded_version("1..2"), "1..2");
}

// Every placeholder the tool accepts in a template is one the launcher expands: both read the one
// list of the shared format header, and the tool's check goes through it.
TEST(BuildSettings, EveryPlaceholderOfTheSharedListIsAcceptedInAnyCase) {
    for (const char *name : template_placeholder_names) {
        std::string lower;
        for (const char *p = name; *p != '\0'; ++p) lower.push_back(static_cast<char>(std::tolower(*p)));
        EXPECT_FALSE(template_problem(std::string("{") + name + "}\\x").has_value()) << name;
        EXPECT_FALSE(template_problem("{" + lower + "}\\x").has_value()) << lower;
    }
    EXPECT_TRUE(template_problem("{TEMPX}").has_value());
    EXPECT_TRUE(template_problem("{TEM}").has_value());
}

// The version resource holds four numbers of 0 to 65535: a version text that is not one to four of
// them never becomes other numbers silently.
TEST(BuildSettings, VersionTextsBecomeResourceNumbersOrAreRefused) {
    struct case_t {
        const char *version;
        const char *numbers;  // nullptr: refused
        bool noted;
    } cases[] = {
        {"1.3.0", "1.3.0.0", false},   {"2", "2.0.0.0", false},          {"1.2.3.65535", "1.2.3.65535", false},
        {"v1.2", "1.2.0.0", true},     {"V3", "3.0.0.0", true},          {"2.0-beta.1", "2.0.0.0", true},
        {"1.2.3.4.5", "1.2.3.4", true}, {"1.3-beta", "1.3.0.0", true},   {"1.2.", "1.2.0.0", true},
        {"1..2", "1.0.0.0", true},
        {"1.70000", nullptr, false},   {"65536", nullptr, false},        {"99999999999999999999", nullptr, false},
        {"beta", nullptr, false},      {"", nullptr, false},             {"v", nullptr, false},
        {".1", nullptr, false},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.version);
        if (c.numbers == nullptr) {
            std::string message;
            EXPECT_EQ(failure_code([&] { resource_version_of(c.version, "--file-version"); }, &message), exit_usage);
            EXPECT_NE(message.find("give --file-version"), std::string::npos) << message;
            continue;
        }
        resource_version v = resource_version_of(c.version, "--file-version");
        EXPECT_EQ(v.text, c.numbers);
        ASSERT_EQ(v.note.has_value(), c.noted);
        // The note names what was written and what the resource gets.
        if (v.note) {
            EXPECT_NE(v.note->find(std::string("'") + c.version + "'"), std::string::npos) << *v.note;
            EXPECT_NE(v.note->find(c.numbers), std::string::npos) << *v.note;
        }
    }
}

TEST(BuildSettings, GivenResourceVersionsMustBeNumbersAsWritten) {
    for (const char *ok : {"1", "1.2", "1.2.3.4", "0.0.0.0", "65535.65535.65535.65535"}) {
        EXPECT_TRUE(exact_version_numbers(ok).has_value()) << ok;
    }
    EXPECT_EQ(*exact_version_numbers("1.2.3"), (std::array<std::uint16_t, 4>{1, 2, 3, 0}));
    for (const char *bad : {"", "v1", "1.", ".1", "1..2", "1.2.3.4.5", "1.65536", "1.-2", "1.2 ", " 1", "1,2", "+1"}) {
        EXPECT_FALSE(exact_version_numbers(bad).has_value()) << bad;
    }
}
