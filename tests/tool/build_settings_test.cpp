// The settings of a build that are checked before anything is packed: the target template and the versions.
#include "../../format/onefile_format.h"
#include "build.h"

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
