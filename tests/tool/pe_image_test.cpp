// Reading PE headers, planning appended sections and the PE checksum. Damaged or hostile images are
// refused (or are simply not launchers), never trusted.
#include "../../format/onefile_format.h"
#include "build_block.h"
#include "files.h"
#include "launcher_image.h"
#include "pe_image.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace torvex;

namespace {
// Checks how PE images are read, extended with sections and checksummed, starting from the kit
// image. One test plans two sections and reads the changed headers back, and one writes a whole
// launcher and recomputes its checksum. The last applies one kind of damage at a time and expects
// both the payload lookup and the launcher writer to turn the image down. The small helpers read
// and patch little-endian fields by file offset without checking bounds, so the offset must lie
// inside the vector.
std::uint32_t field32(const std::vector<unsigned char> &image, std::size_t at) { return load_le32(image.data() + at); }
void set16(std::vector<unsigned char> &image, std::size_t at, std::uint16_t v) { store_le16(image.data() + at, v); }
void set32(std::vector<unsigned char> &image, std::size_t at, std::uint32_t v) { store_le32(image.data() + at, v); }

std::vector<resource_entry> some_resources() { return {{rt_manifest, 1, {'<', 'x', '/', '>'}}}; }
}  // namespace

TEST(PeImage, PlanPlacesNewSectionsAlignedAfterTheLastOne) {
    std::vector<unsigned char> kit = read_file(kit_image());
    std::optional<pe_layout> pe = read_pe(kit);
    ASSERT_TRUE(pe.has_value());
    EXPECT_EQ(pe->subsystem, 2);  // the windowed kit image
    EXPECT_EQ(pe->file_alignment, 4096u);
    // The sizes exercise rounding up to the file alignment of 4096: 10 bytes take one unit, and
    // 8193, one byte more than two units, take three, which is 12288.
    section_plan plan = plan_new_sections(kit, *pe, {{".a", 10}, {".b", 8193}});
    ASSERT_EQ(plan.sections.size(), 2u);
    const placed_section &a = plan.sections[0], &b = plan.sections[1];
    EXPECT_EQ(a.raw_offset, kit.size()) << "right after the last section: the kit has no data after it";
    EXPECT_EQ(a.raw_size, 4096u);
    EXPECT_EQ(a.rva % pe->section_alignment, 0u);
    EXPECT_EQ(b.rva, a.rva + 4096);
    EXPECT_EQ(b.raw_offset, a.raw_offset + 4096);
    EXPECT_EQ(b.raw_size, 3u * 4096);
    EXPECT_EQ(plan.image_size, b.rva + 3u * 4096);
    EXPECT_EQ(plan.file_size, b.raw_offset + b.raw_size);
    // Applied to the headers, the image reads back with the new sections.
    apply_section_plan(kit, *pe, plan);
    std::optional<pe_layout> after = read_pe(kit);
    ASSERT_TRUE(after.has_value());
    // pe still describes the image as it was before the plan was applied, so its section count is
    // the one to compare with.
    ASSERT_EQ(after->sections.size(), pe->sections.size() + 2);
    EXPECT_EQ(after->sections.back().name, ".b");
    EXPECT_EQ(after->sections.back().rva, b.rva);
}

TEST(PeImage, ChecksumOfAFinishedLauncherIsWhatWindowsComputes) {
    scratch s;
    fs::path payload = s.write("payload.bin", {'V', 'Q', 'Z'});
    output_file out(s.path("l.exe"));
    write_launcher_image(kit_image(), some_resources(), build_block_front({u"a", u"", u"", u"", u"", u""}, 3), payload, out,
                         payload_placement::image);
    out.commit();
    std::vector<unsigned char> image = read_file(s.path("l.exe"));
    // The 32-bit value at 0x3C is the file offset of the PE header. The optional header begins 24
    // bytes on, past the 4-byte signature and the 20-byte file header.
    std::size_t at = field32(image, 0x3C) + 24 + pe_field::opt_checksum;
    std::uint32_t stored = field32(image, at);
    // The checksum is defined over the image with its own field taken as zero, so the stored value
    // is saved first and then cleared.
    set32(image, at, 0);
    pe_checksum sum;
    // Fed in uneven pieces: the odd byte carried across pieces must not change the result.
    sum.add(std::span(image).first(1001));
    sum.add(std::span(image).subspan(1001));
    EXPECT_EQ(sum.value(), stored);
    EXPECT_NE(stored, 0u);
}

// Hostile or damaged images: `torvex list` and `verify` read whatever file they are given, and the
// kit image could be damaged on disk. Each is refused (or simply not a launcher), never a crash.
TEST(PeImage, DamagedHeadersAreRefusedNotTrusted) {
    scratch s;
    const std::vector<unsigned char> kit = read_file(kit_image());
    const std::size_t pe = field32(kit, 0x3C), optional = pe + 24;
    // The section table follows the optional header, whose length is the 16-bit field at pe + 20.
    // Each entry takes 40 bytes, so table + sections * 40 is the first byte after the table.
    const std::size_t table = optional + load_le16(kit.data() + pe + 20);
    const std::size_t sections = load_le16(kit.data() + pe + 6);
    struct damage {
        const char *what;
        std::function<void(std::vector<unsigned char> &)> apply;
    } cases[] = {
        {"PE header offset past the end", [](auto &i) { set32(i, 0x3C, 0xFFFFFFF0); }},
        {"PE header offset at the very end", [&](auto &i) { set32(i, 0x3C, static_cast<std::uint32_t>(i.size() - 4)); }},
        {"optional header declared too small for its fields", [&](auto &i) { set16(i, pe + 20, 16); }},
        {"optional header declared past the end", [&](auto &i) { set16(i, pe + 20, 0xFFFF); i.resize(optional + 0x200); }},
        {"section alignment 0", [&](auto &i) { set32(i, optional + 32, 0); }},
        {"file alignment 0", [&](auto &i) { set32(i, optional + 36, 0); }},
        {"file alignment not a power of two", [&](auto &i) { set32(i, optional + 36, 3000); }},
        {"section count far beyond the file", [&](auto &i) { set16(i, pe + 6, 0xFFFF); }},
        {"headers too small for two more section headers", [&](auto &i) { set32(i, optional + 60, static_cast<std::uint32_t>(table + sections * 40)); }},
        {"headers size past the end of the file", [&](auto &i) { set32(i, optional + 60, 0xFFFFFF00); }},
        {"bytes in use after the section table", [&](auto &i) { i[table + sections * 40 + 7] = 0x5A; }},
        {"a section inside the headers", [&](auto &i) { set32(i, table + 20, 0x200); }},
        {"cut inside the section table", [&](auto &i) { i.resize(table + 20); }},
    };
    fs::path payload = s.write("payload.bin", {'V', 'Q', 'Z'});
    std::vector<unsigned char> front = build_block_front({u"a", u"", u"", u"", u"", u""}, 3);
    for (const damage &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case damages its own copy; kit stays intact, so the offsets worked out from it
        // above hold for every case.
        std::vector<unsigned char> image = kit;
        c.apply(image);
        // The lookup has to report no payload here and not throw, because an exception would end
        // the test before the remaining cases.
        EXPECT_FALSE(launcher_payload(image).has_value());
        fs::path damaged = s.write("damaged.exe", image);
        std::string message;
        EXPECT_EQ(failure_code(
                      [&] {
                          // out lives inside the lambda, so when the writer throws it is destroyed
                          // without a commit, before the checks that neither x.exe nor its partial
                          // file remains.
                          output_file out(s.path("x.exe"));
                          write_launcher_image(damaged, some_resources(), front, payload, out);
                          out.commit();
                      },
                      &message),
                  exit_kit);
        EXPECT_NE(message.find("cannot be used"), std::string::npos) << message;
        EXPECT_FALSE(fs::exists(s.path("x.exe")));
        EXPECT_FALSE(fs::exists(s.path("x.exe.partial")));
    }
}
