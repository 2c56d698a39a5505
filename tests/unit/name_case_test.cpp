// The one case rule of both sides (format/onefile_format.h) against the system's own comparison of
// names: CompareStringOrdinal with ignore case, the call the launcher's other path checks make.
#include "../../format/onefile_format.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace {
int system_order(wchar_t a, wchar_t b) { return CompareStringOrdinal(&a, 1, &b, 1, TRUE); }
int table_order(wchar_t a, wchar_t b) {
    uint32_t x = name_unit_upper(a), y = name_unit_upper(b);
    return x < y ? CSTR_LESS_THAN : x > y ? CSTR_GREATER_THAN : CSTR_EQUAL;
}
}  // namespace

// Every unit of the Basic Multilingual Plane is equal to its capital as the system compares, and
// the system orders each unit against the next one, and against its capital's neighbours, as the
// table does: a unit the table folds wrongly, or one it should fold and does not, shows in one of them.
TEST(NameCase, TheTableComparesEveryUnitAsTheSystemDoes) {
    unsigned wrong = 0;
    for (uint32_t unit = 0; unit <= 0xFFFF && wrong < 20; ++unit) {
        wchar_t c = static_cast<wchar_t>(unit), upper = static_cast<wchar_t>(name_unit_upper(unit));
        const wchar_t others[] = {upper, static_cast<wchar_t>(unit + 1), static_cast<wchar_t>(upper + 1), static_cast<wchar_t>(upper - 1)};
        for (wchar_t other : others) {
            if (system_order(c, other) != table_order(c, other)) {
                ADD_FAILURE() << std::hex << "U+" << unit << " against U+" << static_cast<unsigned>(other);
                ++wrong;
            }
        }
    }
}

// The letters the C library upper-cases and the system does not: two files each, beside the capital
// the C library gives them; and names of a few letters compared whole, as the writers compare paths.
TEST(NameCase, LettersTheSystemKeepsApartAreTwoNames) {
    const wchar_t pairs[][2] = {{0x00B5, 0x039C}, {0x0131, 0x0049}, {0x017F, 0x0053}, {0x03C2, 0x03A3}, {0x01C5, 0x01C4},
                                {0x1E9B, 0x1E60}, {0x1FBE, 0x0399}, {0x1C88, 0xA64A}, {0x0345, 0x0399}};
    for (const auto &pair : pairs) {
        EXPECT_NE(system_order(pair[0], pair[1]), CSTR_EQUAL) << std::hex << static_cast<unsigned>(pair[0]);
        EXPECT_NE(table_order(pair[0], pair[1]), CSTR_EQUAL) << std::hex << static_cast<unsigned>(pair[0]);
    }
    struct case_t {
        const wchar_t *a, *b;
    } names[] = {{L"f\x0131.txt", L"fI.txt"}, {L"readme.TXT", L"README.txt"}, {L"\x00e4rger", L"\x00c4RGER"}, {L"\x03c3", L"\x03a3"},
                 {L"\x00ff", L"\x0178"}, {L"a", L"ab"}, {L"\xD801\xDC4F", L"\xD801\xDC27"}};
    for (const case_t &c : names) {
        bool system_same = CompareStringOrdinal(c.a, -1, c.b, -1, TRUE) == CSTR_EQUAL;
        EXPECT_EQ(names_match_folded(c.a, wcslen(c.a), c.b, wcslen(c.b)), system_same) << ::testing::PrintToString(c.a);
    }
}
