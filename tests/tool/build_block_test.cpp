// The build block: what torvex writes is what a launcher reads back, by the launcher's own rules.
#include "../../format/onefile_format.h"
#include "build_block.h"
#include "files.h"
#include "launcher_image.h"
#include "pe_image.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace fs = std::filesystem;
using namespace torvex;

namespace {
// Runs the whole path once: the payload goes to a file, the front is built from the texts and the
// payload's size, and the written image is committed and returned as bytes. The file names in the
// scratch are fixed, so a second call with the same scratch replaces the first out.exe, while the
// vector already returned stays as it was.
std::vector<unsigned char> finished_launcher(const scratch &s, const settings_texts &texts,
                                             const std::vector<unsigned char> &payload,
                                             payload_placement placement = payload_placement::image) {
    fs::path payload_file = s.write("payload.bin", payload);
    output_file out(s.path("out.exe"));
    EXPECT_EQ(write_launcher_image(kit_image(), {{rt_manifest, 1, {'<', 'x', '/', '>'}}},
                                   build_block_front(texts, payload.size()), payload_file, out, placement),
              placement);
    // Until the commit the bytes stand under the partial name only, so the read below depends on
    // it.
    out.commit();
    return read_file(s.path("out.exe"));
}

// Where a finished image's sections end in the file: an overlay starts there.
std::uint64_t end_of_sections(const std::vector<unsigned char> &image) {
    std::optional<pe_layout> pe = read_pe(image);
    std::uint64_t end = 0;
    // Takes the furthest end rather than the last entry's, so the order of the section table does
    // not matter.
    for (const pe_section &section : pe->sections) end = std::max<std::uint64_t>(end, section.raw_offset + section.raw_size);
    return end;
}

// The last copy of the magic: the launcher's code holds one too.
std::size_t build_block_at(const std::vector<unsigned char> &image) {
    // Searches the payload too, so a payload holding the magic behind the block would be found
    // instead. Without a match the result is image.size(). The field offsets of the format header
    // are added to this position.
    return static_cast<std::size_t>(
        std::find_end(image.begin(), image.end(), build_block_magic, build_block_magic + build_block_magic_size) - image.begin());
}
}  // namespace

TEST(BuildBlock, SettingsAndPayloadAreReadBackExactly) {
    scratch s;
    std::vector<unsigned char> payload(100003);
    // i * 7 alone would repeat every 256 bytes. The added i / 251 breaks that period, so a piece
    // that is shifted or repeated does not compare equal.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<unsigned char>(i * 7 + i / 251);
    // The texts go beyond ASCII, and U+1F600 takes two UTF-16 units, so lengths counted in
    // characters would not fit.
    settings_texts texts = {u"{CACHE_DIR}\\{PRODUCT}\\{VERSION}", u"M\u00fcller & S\u00f6hne", u"\u65e5\u672c\U0001F600",
                            u"1.3.0", u"1.3.0.0", u""};
    for (payload_placement placement : {payload_placement::image, payload_placement::overlay}) {
        SCOPED_TRACE(placement_name(placement));
        std::vector<unsigned char> image = finished_launcher(s, texts, payload, placement);
        std::optional<launcher_contents> read = read_launcher(image);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->placement, placement);
        EXPECT_EQ(read->texts, texts);
        EXPECT_EQ(read->subsystem, 2);
        // With both ends given, std::equal compares the lengths as well as the bytes.
        EXPECT_TRUE(std::equal(read->payload.begin(), read->payload.end(), payload.begin(), payload.end()));
        // The payload read back is a view into image, not a copy, so image has to outlive it.
        EXPECT_EQ(static_cast<std::uint64_t>(read->payload.data() - image.data()), read->payload_offset);
        if (placement == payload_placement::image) {
            EXPECT_EQ(image.size() % 4096, 0u);
            // The payload starts on the block's alignment, as the launcher maps it in place.
            EXPECT_EQ(read->payload_offset % build_block_payload_alignment, 0u);
            EXPECT_LT(read->payload_offset, end_of_sections(image));
        } else {
            // Right after the image, outside every section, and the file ends on 8 bytes (where a
            // signature would go).
            EXPECT_EQ(read->payload_offset, end_of_sections(image));
            // Rounds up to the next multiple of 8: a payload at offset 1024 would end at 101027,
            // and the file at 101032.
            EXPECT_EQ(image.size(), (read->payload_offset + payload.size() + 7) / 8 * 8);
            std::optional<pe_layout> pe = read_pe(image);
            EXPECT_EQ(pe->sections.back().name, TORVEX_BUILD_SECTION_NAME);
            EXPECT_LT(pe->sections.back().virtual_size, 4096u);  // the texts only
        }
    }
    // A plain file, or the kit image before it is finished, holds no build block.
    EXPECT_FALSE(read_launcher(payload).has_value());
    EXPECT_FALSE(read_launcher(read_file(kit_image())).has_value());
}

// Each case damages one field in a fresh copy of a launcher that was read successfully first, so a
// refusal can only come from that field.
TEST(BuildBlock, AnOverlayThatDoesNotHoldIsNotRead) {
    scratch s;
    std::vector<unsigned char> image =
        finished_launcher(s, {u"t", u"", u"p", u"1", u"1.0.0.0", u"1.0.0.0"}, std::vector<unsigned char>(5000, 'x'),
                          payload_placement::overlay);
    ASSERT_TRUE(read_launcher(image).has_value());
    std::size_t block = build_block_at(image);
    std::uint64_t start = end_of_sections(image);
    // field counts from the start of the block, and the payload's size stands 8 bytes after its
    // offset. The size case is one byte more than fits between start and the file's end. The
    // wrapping size is 2^64 - 11: added to an offset of 1024 it gives 1013, which a check of the
    // plain sum against the file's size would let through.
    struct damage {
        const char *what;
        std::size_t field;
        std::uint64_t value;
    } cases[] = {
        {"payload inside the image's sections", build_block_payload_offset, start - 16},
        {"payload at the start of the file", build_block_payload_offset, 0},
        {"payload past the file's end", build_block_payload_offset, image.size() + 8},
        {"size past the file's end", build_block_payload_offset + 8, image.size() - start + 1},
        {"size that wraps around", build_block_payload_offset + 8, ~std::uint64_t{0} - 10},
        {"unknown placement", build_block_placement_offset, 2},
    };
    for (const damage &c : cases) {
        std::vector<unsigned char> damaged = image;
        // The placement is a 4-byte field; an 8-byte store would also change the 4 bytes after it.
        if (c.field == build_block_placement_offset) {
            store_le32(damaged.data() + block + c.field, static_cast<std::uint32_t>(c.value));
        } else {
            store_le64(damaged.data() + block + c.field, c.value);
        }
        EXPECT_FALSE(read_launcher(damaged).has_value()) << c.what;
    }
    // The file cut short of its payload.
    image.resize(image.size() - 100);
    // At most 7 of the 100 bytes cut off are padding, so at least 93 bytes of the payload are gone
    // while the block still states 5000.
    EXPECT_FALSE(read_launcher(image).has_value());
}

// The same method with the payload in the image, where the offsets of texts and payload have to
// stay within the block.
TEST(BuildBlock, TextsThatDoNotHoldAreNotRead) {
    scratch s;
    std::vector<unsigned char> image = finished_launcher(s, {u"target", u"c", u"p", u"1", u"1.0.0.0", u"1.0.0.0"}, {'V', 'Q', 'Z'});
    std::optional<launcher_contents> good = read_launcher(image);
    ASSERT_TRUE(good.has_value());
    std::size_t block = build_block_at(image);
    // 73 is refused for being odd, as the texts are made of 2-byte units. 0x7FFFFFF0 is even, so
    // only its range can rule it out. Length 3 ends in the middle of "target", where a letter
    // stands instead of the terminator.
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
        // For the payload offset this replaces only the low half of an 8-byte field, which is
        // enough to point far outside the block.
        store_le32(damaged.data() + block + c.field, c.value);
        EXPECT_FALSE(read_launcher(damaged).has_value()) << c.what;
    }
}

// The digest is read back as written; a block of the older layout (no digest, its texts right after
// the header at 100) is still read, with no digest; and a text may not lie inside the digest.
TEST(BuildBlock, DigestIsReadBackAndOlderBlocksWithoutItAreStillRead) {
    settings_texts texts = {u"{CACHE_DIR}\\{PRODUCT}", u"c", u"p", u"1", u"1.0.0.0", u"1.0.0.0", u"--x"};
    launch_settings launch;
    for (std::size_t i = 0; i < launch.payload_digest.size(); ++i) launch.payload_digest[i] = static_cast<unsigned char>(i * 9 + 1);
    std::vector<unsigned char> front = build_block_front(texts, 3, launch);
    front.insert(front.end(), {'V', 'Q', 'Z'});
    build_block_fields fields;
    ASSERT_TRUE(read_build_block_fields(front.data(), front.size(), 0, &fields));
    EXPECT_TRUE(fields.has_digest);
    EXPECT_TRUE(std::equal(launch.payload_digest.begin(), launch.payload_digest.end(), fields.payload_digest));

    // The same block as a torvex before the digest wrote it.
    std::vector<unsigned char> older = front;
    std::memcpy(older.data(), build_block_magic_without_digest, build_block_magic_size);
    older.erase(older.begin() + build_block_payload_digest_offset, older.begin() + build_block_header_size);
    for (std::size_t i = 0; i < build_text_count; ++i) {
        unsigned char *offset = older.data() + build_block_texts_offset + 8 * i;
        store_le32(offset, load_le32(offset) - payload_digest_size);
    }
    store_le64(older.data() + build_block_payload_offset, load_le64(older.data() + build_block_payload_offset) - payload_digest_size);
    build_block_fields old_fields;
    ASSERT_TRUE(read_build_block_fields(older.data(), older.size(), 0, &old_fields));
    EXPECT_FALSE(old_fields.has_digest);
    EXPECT_EQ(old_fields.text_offset[0], build_block_header_size_without_digest);
    EXPECT_EQ(load_le16(older.data() + old_fields.payload_offset), load_le16(front.data() + fields.payload_offset));

    struct refusal {
        const char *what;
        std::vector<unsigned char> block;
    };
    std::vector<unsigned char> text_in_digest = front, unknown_magic = front, older_cut = older;
    // An empty text whose terminator is the digest's first two bytes: only the header's size refuses it.
    store_le32(text_in_digest.data() + build_block_texts_offset, build_block_payload_digest_offset);
    store_le32(text_in_digest.data() + build_block_texts_offset + 4, 0);
    text_in_digest[build_block_payload_digest_offset] = text_in_digest[build_block_payload_digest_offset + 1] = 0;
    unknown_magic[7] = '6';
    older_cut.resize(build_block_header_size_without_digest - 1);
    for (const refusal &c : {refusal{"a text inside the digest", text_in_digest}, refusal{"an unknown magic", unknown_magic},
                             refusal{"an older header cut short", older_cut}}) {
        build_block_fields ignored;
        EXPECT_FALSE(read_build_block_fields(c.block.data(), c.block.size(), 0, &ignored)) << c.what;
    }
}
