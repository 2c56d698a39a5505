// Entry names: UTF-8 and UTF-16, and the form in which names reach a terminal.
#include "names.h"

#include <gtest/gtest.h>

using namespace torvex;

// Runs two tables through the name conversions: UTF-8 to UTF-16 and back, where malformed input
// must give an empty optional, and the printable form, where control bytes, malformed bytes and
// lone surrogates become visible escapes while other text passes unchanged.
TEST(Names, Utf8ConversionTable) {
    struct case_t {
        std::string utf8;
        bool ok;
        std::u16string utf16;
    } cases[] = {
        {"plain", true, u"plain"},
        {"\xc3\xa9", true, u"\u00e9"},
        {"\xe6\x97\xa5", true, u"\u65e5"},
        {"\xf0\x9f\x98\x80", true, u"\U0001F600"},
        {"\xff", false, u""},
        {"\xc3", false, u""},            // cut short
        {"\xe6\x97", false, u""},
        {"\xc0\x80", false, u""},        // overlong
        {"\xed\xa0\x80", false, u""},    // a surrogate
        {"\xf4\x90\x80\x80", false, u""},  // above U+10FFFF
    };
    for (const case_t &c : cases) {
        auto converted = utf8_to_utf16(c.utf8);
        EXPECT_EQ(converted.has_value(), c.ok) << ::testing::PrintToString(c.utf8);
        // The second half of the condition matters when a valid case fails to convert: the
        // mismatch is already recorded above, and dereferencing the empty optional would be
        // undefined.
        if (c.ok && converted) {
            EXPECT_EQ(*converted, c.utf16);
            EXPECT_EQ(utf16_to_utf8(*converted), c.utf8);
        }
    }
}

TEST(Names, PrintableTextEscapesWhatATerminalShouldNotGetRaw) {
    struct case_t {
        std::string bytes;
        std::string shown;
    } cases[] = {
        {"plain.txt", "plain.txt"},
        {"m\xc3\xbcller \xe6\x97\xa5 \xf0\x9f\x98\x80", "m\xc3\xbcller \xe6\x97\xa5 \xf0\x9f\x98\x80"},
        {"bad\xff.txt", "bad\\xff.txt"},
        {"cut\xe6\x97", "cut\\xe6\\x97"},
        {"esc\x1b[31m", "esc\\x1b[31m"},
        {"line\nbreak", "line\\x0abreak"},
    };
    // Escapes stand for single bytes, so the cut sequence e6 97 gives two of them, and after an
    // escaped ESC the rest, "[31m", stays as it is.
    for (const case_t &c : cases) EXPECT_EQ(printable(c.bytes), c.shown) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(printable(std::u16string(u"lone\xD800.txt")), "lone\\ud800.txt");
    EXPECT_EQ(printable(std::u16string(u"pair\U0001F600")), "pair\xf0\x9f\x98\x80");
}

// Whether a part gets a short (8.3) name of its own, and whether one could be such a name: folded
// parts, as the checks of blocks and application directories give them.
TEST(Names, ShortNameShapes) {
    struct case_t {
        std::u16string part;
        bool gets_one, could_be_one;
    } cases[] = {
        {u"VERYLONGFILENAME.DAT", true, false}, {u"PROGRAM FILES", true, false}, {u".GITIGNORE", true, false},
        {u"A.B.C", true, false}, {u"A+B.TXT", true, false}, {u"\u00C9T\u00C9.TXT", true, false}, {u"NAME.HTML", true, false},
        {u"README.TXT", false, false}, {u"APP.EXE", false, false}, {u"MAKEFILE", false, false},
        {u"VERYLO~1.DAT", false, true}, {u"VERY~VR4.DAT", false, true}, {u"PROGRA~1", false, true}, {u"VE3F2A~12", true, false},
        {u"A~B", false, true}, {u"README~.TXT", false, false}, {u"~", false, false}, {u"X.~1", false, false},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(utf16_to_utf8(c.part));
        EXPECT_EQ(gets_short_name(c.part), c.gets_one);
        EXPECT_EQ(could_be_short_name(c.part), c.could_be_one);
    }
}

// Folding by the system's table: ASCII and most letters as Unicode's simple capitals, but not the
// letters the system keeps apart (their capitals would not come back to them).
TEST(Names, FoldCaseFollowsTheSystemsTable) {
    struct case_t {
        std::u16string name, folded;
    } cases[] = {
        {u"readme.txt", u"README.TXT"}, {u"\u00e4rger", u"\u00c4RGER"}, {u"\u00ff", u"\u0178"}, {u"\u03c3\u03c2", u"\u03a3\u03c2"},
        {u"f\u0131.txt", u"F\u0131.TXT"}, {u"\u00b5s", u"\u00b5S"}, {u"\u017f", u"\u017f"}, {u"\u01c6\u01c5", u"\u01c4\u01c5"},
        {u"\u0561", u"\u0531"}, {u"\uff41", u"\uff21"}, {u"\U0001044F", u"\U0001044F"},  // no folding past the BMP
    };
    for (const case_t &c : cases) EXPECT_EQ(fold_case(c.name), c.folded) << utf16_to_utf8(c.name);
}
