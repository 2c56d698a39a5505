// Finishing the kit's launcher image: what is refused, and that nothing is left behind when it is.
// (What Windows makes of the result is checked end to end, under Wine.)
#include "../../format/onefile_format.h"
#include "build_block.h"
#include "files.h"
#include "launcher_image.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace fs = std::filesystem;
using namespace torvex;

namespace {
std::vector<resource_entry> some_resources() {
    return {{rt_manifest, 1, {'<', 'x', '/', '>'}}, {rt_version, 1, version_resource({})}};
}

void finish(const fs::path &kit, const fs::path &payload, std::span<const unsigned char> front, const fs::path &output) {
    output_file out(output);
    write_launcher_image(kit, some_resources(), {front.begin(), front.end()}, payload, out);
    out.commit();
}
}  // namespace

TEST(LauncherImage, RefusesKitImagesItCannotFinishAndLeavesNothing) {
    scratch s;
    fs::path payload = s.write("payload.bin", {'V', 'Q', 'Z'});
    std::vector<unsigned char> front = build_block_front({u"a", u"", u"", u"", u"", u""}, 3);
    finish(kit_image(), payload, front, s.path("finished.exe"));
    std::vector<unsigned char> kit = read_file(kit_image());
    std::vector<unsigned char> trailing = kit;
    trailing.push_back(0);
    struct {
        const char *what;
        fs::path image;
    } cases[] = {
        {"not an executable", payload},
        {"already finished", s.path("finished.exe")},
        {"data after the last section", s.write("trailing.exe", trailing)},
    };
    for (const auto &c : cases) {
        std::string message;
        EXPECT_EQ(failure_code([&] { finish(c.image, payload, front, s.path("x.exe")); }, &message), exit_kit) << c.what;
        EXPECT_NE(message.find("cannot be used"), std::string::npos) << c.what << ": " << message;
        EXPECT_FALSE(fs::exists(s.path("x.exe"))) << c.what;
        EXPECT_FALSE(fs::exists(s.path("x.exe.partial"))) << c.what;
    }
}

namespace {
// A launcher written through launcher_writer, its payload handed over in pieces with the compressor's
// progress as `foresee` tells (the fraction of the input taken in when a piece comes out).
std::vector<unsigned char> written(const scratch &s, const std::vector<unsigned char> &payload,
                                   std::optional<payload_placement> wanted, std::uint64_t bound, std::uint64_t limit,
                                   double taken_in, payload_placement *placement) {
    const std::vector<resource_entry> resources = some_resources();
    std::vector<unsigned char> front = build_block_front({u"a", u"", u"", u"", u"", u""}, payload.size());
    output_file out(s.path("w.exe"));
    launcher_writer writer(kit_image(), resources, front.size(), out, wanted, bound, limit);
    for (std::size_t at = 0; at < payload.size(); at += 1000) {
        writer.progress(static_cast<std::uint64_t>(taken_in * 1e6), 1000000);
        std::size_t piece = std::min<std::size_t>(1000, payload.size() - at);
        writer.write(std::span(payload).subspan(at, piece));
    }
    *placement = writer.finish(front);
    out.commit();
    return read_file(s.path("w.exe"));
}
}  // namespace

TEST(LauncherImage, WritesThePayloadInPlaceTheSameWayWhateverItsPlaceWasForeseenToBe) {
    // The image's size with the front alone, from a launcher with an empty payload: the limit is set
    // 64 KiB above it, so 64 KiB of payload is the most the image takes by default.
    scratch s;
    payload_placement placement{};
    std::vector<unsigned char> empty = written(s, {}, payload_placement::image, 0, image_payload_limit, 1, &placement);
    std::optional<pe_layout> empty_pe = read_pe(empty);
    ASSERT_TRUE(empty_pe);
    const std::uint64_t limit = load_le32(empty.data() + empty_pe->optional + pe_field::opt_image_size) + 65536;

    std::vector<unsigned char> small(40001), large(100001), tiny(3001);
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
    std::copy_n(large.begin(), small.size(), small.begin());
    std::copy_n(large.begin(), tiny.size(), tiny.begin());
    const std::uint64_t unknown = 1 << 30;  // a bound that settles nothing
    struct {
        const char *what;
        const std::vector<unsigned char> &payload;
        std::optional<payload_placement> wanted;
        double taken_in;  // what the forecast sees
        payload_placement expected;
    } cases[] = {
        {"foreseen in the image, and so", small, std::nullopt, 1.0, payload_placement::image},
        {"foreseen after the image, then short enough for it: moved back", small, std::nullopt, 0.01, payload_placement::image},
        {"foreseen in the image, then past the limit: moved on", large, std::nullopt, 1.0, payload_placement::overlay},
        {"foreseen after the image, and so", large, std::nullopt, 0.01, payload_placement::overlay},
        {"too small to be foreseen: placed at the end", tiny, std::nullopt, 0.01, payload_placement::image},
        {"after the image as asked, though small", small, payload_placement::overlay, 1.0, payload_placement::overlay},
        {"in the image as asked, though past the limit", large, payload_placement::image, 0.01, payload_placement::image},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        payload_placement settled{}, foreseen{};
        // Settled from the start: a bound equal to the size leaves nothing to foresee.
        std::vector<unsigned char> reference = written(s, c.payload, c.wanted, c.payload.size(), limit, 1, &settled);
        std::vector<unsigned char> launcher = written(s, c.payload, c.wanted, unknown, limit, c.taken_in, &foreseen);
        EXPECT_EQ(settled, c.expected);
        EXPECT_EQ(foreseen, c.expected);
        EXPECT_TRUE(launcher == reference) << "sizes " << launcher.size() << " and " << reference.size();
        std::optional<launcher_contents> contents = read_launcher(launcher);
        ASSERT_TRUE(contents);
        EXPECT_EQ(contents->placement, c.expected);
        EXPECT_TRUE(std::equal(contents->payload.begin(), contents->payload.end(), c.payload.begin(), c.payload.end()));
        // The checksum, summed again over the finished file in one pass.
        std::optional<pe_layout> pe = read_pe(launcher);
        ASSERT_TRUE(pe);
        std::uint32_t stored = load_le32(launcher.data() + pe->optional + pe_field::opt_checksum);
        std::vector<unsigned char> zeroed = launcher;
        store_le32(zeroed.data() + pe->optional + pe_field::opt_checksum, 0);
        pe_checksum again;
        again.add(zeroed);
        EXPECT_EQ(stored, again.value());
        EXPECT_EQ(launcher.size() % 8, 0u);
    }
}
