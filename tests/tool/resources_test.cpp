// The resources torvex writes: icon images and their group, the version resource.
#include "../../format/onefile_format.h"
#include "resources.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

using namespace torvex;

namespace {
// Hand-built icon files and version texts go into the resource writers, and the tests check both
// the bytes that come back and the code and message of each refusal. ico_with lays out a zeroed
// buffer with a 6-byte header and one directory entry, so a test can set one field wrong at a
// time. Its put writes little-endian and stops at the buffer's end, which is how a 6-byte file
// with no entry can be made.
std::vector<unsigned char> ico_with(std::uint16_t type, std::uint16_t count, std::uint32_t size, std::uint32_t offset, std::size_t total) {
    std::vector<unsigned char> ico(total, 0);
    auto put = [&](std::size_t at, std::uint32_t v, int n) {
        for (int i = 0; i < n && at + static_cast<std::size_t>(i) < ico.size(); ++i) ico[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
    };
    put(2, type, 2);
    put(4, count, 2);
    put(6 + 8, size, 4);
    put(6 + 12, offset, 4);
    return ico;
}

}  // namespace

TEST(IconResources, ImagesAndTheirGroup) {
    // One image of 4 bytes at offset 22, right behind the 6-byte header and the 16-byte entry: 22
    // + 4 = 26 bytes in all.
    std::vector<unsigned char> ico = ico_with(1, 1, 4, 22, 26);
    ico[6] = 16;  // width
    ico[22] = 0xAB;
    std::vector<resource_entry> found = icon_resources(ico, "app.ico");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].type, rt_icon);
    EXPECT_EQ(found[0].data, (std::vector<unsigned char>{0xAB, 0, 0, 0}));
    EXPECT_EQ(found[1].type, rt_group_icon);
    // A group entry has 14 bytes to the file's 16, as a two-byte resource id replaces the
    // four-byte offset; the id is at 6 + 12 = 18.
    ASSERT_EQ(found[1].data.size(), 6u + 14u);
    EXPECT_EQ(found[1].data[6], 16);   // the entry copied from the file
    EXPECT_EQ(found[1].data[18], 1);   // ... pointing at icon resource 1
}

TEST(IconResources, RefusesWhatIsNotAnIcon) {
    struct refusal {
        const char *what;
        std::vector<unsigned char> data;
    } cases[] = {
        {"empty file", {}},
        {"a cursor file", ico_with(2, 1, 4, 22, 26)},
        {"no images", ico_with(1, 0, 0, 0, 6)},
        {"directory cut short", ico_with(1, 2, 4, 22, 26)},
        {"image past the end", ico_with(1, 1, 40, 22, 26)},
        {"image of size 0", ico_with(1, 1, 0, 22, 26)},
        {"offset past the end", ico_with(1, 1, 1, 0xFFFFFFFF, 26)},
    };
    // Two directory entries would need 6 + 2 * 16 = 38 bytes of the 26 there. Offset 0xFFFFFFFF
    // plus size 1 wraps to 0 in 32 bits, so a bounds check on that sum would accept it.
    for (const refusal &c : cases) {
        std::string message;
        EXPECT_EQ(failure_code([&] { icon_resources(c.data, "mine.ico"); }, &message), exit_bad_input) << c.what;
        EXPECT_NE(message.find("'mine.ico'"), std::string::npos) << c.what << ": " << message;
    }
}

TEST(VersionNumbers, TextToFourNumbers) {
    struct {
        const char *text;
        std::array<std::uint16_t, 4> numbers;
    } cases[] = {
        {"1.3.0", {1, 3, 0, 0}},       {"1.3.0.7", {1, 3, 0, 7}},  {"70000.2", {65535, 2, 0, 0}},
        {"2.1-beta", {2, 1, 0, 0}},    {"1.x.3", {1, 0, 3, 0}},    {"", {0, 0, 0, 0}},
        {"1.2.3.4.5", {1, 2, 3, 4}},
    };
    for (const auto &c : cases) EXPECT_EQ(version_numbers(c.text), c.numbers) << c.text;
}

TEST(VersionResource, TextsTooLongForItsSixteenBitLengthsAreRefused) {
    version_texts texts;
    texts.strings = {{u"CompanyName", std::u16string(20000, u'c')}, {u"ProductName", u"P"}};
    EXPECT_NO_THROW(version_resource(texts));
    // 20000 UTF-16 units are 40000 bytes and fit in a 16-bit length; 40000 units are 80000 bytes
    // and do not.
    texts.strings[0].second = std::u16string(40000, u'c');
    std::string message;
    EXPECT_EQ(failure_code([&] { version_resource(texts); }, &message), exit_usage);
    EXPECT_NE(message.find("40000 characters in CompanyName"), std::string::npos) << message;
    // Lengths that fit are written as they are: the root node's length is the resource's size.
    texts.strings[0].second = std::u16string(30000, u'c');
    std::vector<unsigned char> resource = version_resource(texts);
    EXPECT_EQ(load_le16(resource.data()), resource.size());
}
