// The build block: what torvex writes is what a launcher reads back, by the launcher's own rules.
#include "../../format/onefile_format.h"
#include "build_block.h"
#include "files.h"
#include "launcher_image.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace fs = std::filesystem;
using namespace torvex;

namespace {
std::vector<unsigned char> finished_launcher(const scratch &s, const settings_texts &texts,
                                             const std::vector<unsigned char> &payload) {
    fs::path payload_file = s.write("payload.bin", payload);
    output_file out(s.path("out.exe"));
    write_launcher_image(kit_image(), {{rt_manifest, 1, {'<', 'x', '/', '>'}}}, build_block_front(texts, payload.size()),
                         payload_file, out);
    out.commit();
    return read_file(s.path("out.exe"));
}
}  // namespace

TEST(BuildBlock, SettingsAndPayloadAreReadBackExactly) {
    scratch s;
    std::vector<unsigned char> payload(100003);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<unsigned char>(i * 7 + i / 251);
    settings_texts texts = {u"{CACHE_DIR}\\{PRODUCT}\\{VERSION}", u"M\u00fcller & S\u00f6hne", u"\u65e5\u672c\U0001F600",
                            u"1.3.0", u"1.3.0.0", u""};
    std::vector<unsigned char> image = finished_launcher(s, texts, payload);
    EXPECT_EQ(image.size() % 4096, 0u);
    std::optional<launcher_contents> read = read_launcher(image);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->texts, texts);
    EXPECT_EQ(read->subsystem, 2);
    EXPECT_TRUE(std::equal(read->payload.begin(), read->payload.end(), payload.begin(), payload.end()));
    // The payload starts on the block's alignment, as the launcher maps it in place.
    EXPECT_EQ((read->payload.data() - image.data()) % build_block_payload_alignment, 0);
    // A plain file, or the kit image before it is finished, holds no build block.
    EXPECT_FALSE(read_launcher(payload).has_value());
    EXPECT_FALSE(read_launcher(read_file(kit_image())).has_value());
}

TEST(BuildBlock, TextsThatDoNotHoldAreNotRead) {
    scratch s;
    std::vector<unsigned char> image = finished_launcher(s, {u"target", u"c", u"p", u"1", u"1.0.0.0", u"1.0.0.0"}, {'V', 'Q', 'Z'});
    std::optional<launcher_contents> good = read_launcher(image);
    ASSERT_TRUE(good.has_value());
    // The last copy of the magic: the launcher's code holds one too.
    auto block = static_cast<std::size_t>(
        std::find_end(image.begin(), image.end(), build_block_magic, build_block_magic + build_block_magic_size) - image.begin());
    struct damage {
        const char *what;
        std::size_t field;
        std::uint32_t value;
    } cases[] = {
        {"odd offset", build_block_texts_offset, 73},
        {"offset past the block", build_block_texts_offset, 0x7FFFFFF0},
        {"length past the block", build_block_texts_offset + 4, 0x7FFFFFF0},
        {"no terminator at the stated length", build_block_texts_offset + 4, 3},
        {"payload offset past the block", build_block_payload_offset, 0x7FFFFFF0},
    };
    for (const damage &c : cases) {
        std::vector<unsigned char> damaged = image;
        store_le32(damaged.data() + block + c.field, c.value);
        EXPECT_FALSE(read_launcher(damaged).has_value()) << c.what;
    }
}
