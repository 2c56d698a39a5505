// Finishing the kit's launcher image: what is refused, and that the payload is found again exactly.
// (What Windows makes of the result is checked end to end, under Wine.)
#include "errors.h"
#include "launcher_image.h"
#include "payload_format.h"
#include "temp_directory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <fstream>

namespace fs = std::filesystem;
using namespace torvex;

namespace {
fs::path kit_image() { return fs::path(std::getenv("TORVEX_BIN")).parent_path().parent_path() / "lib" / "torvex" / "launcher.exe"; }

class scratch : public temp_directory {
public:
    scratch() : temp_directory("torvex-image-test") {}
    fs::path write(const std::string &name, const std::vector<unsigned char> &data) const {
        std::ofstream(root() / name, std::ios::binary).write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
        return root() / name;
    }
    fs::path path(const std::string &name) const { return root() / name; }
};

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

exit_code failure_code(const std::function<void()> &action, std::string *message = nullptr) {
    try {
        action();
    } catch (const failure &f) {
        if (message) *message = f.what();
        return f.code();
    }
    return exit_ok;
}

std::vector<resource_entry> some_resources() {
    return {{rt_manifest, 1, {'<', 'x', '/', '>'}}, {rt_version, 1, version_resource({})}};
}
}  // namespace

TEST(IconResources, ImagesAndTheirGroup) {
    std::vector<unsigned char> ico = ico_with(1, 1, 4, 22, 26);
    ico[6] = 16;  // width
    ico[22] = 0xAB;
    std::vector<resource_entry> found = icon_resources(ico, "app.ico");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].type, rt_icon);
    EXPECT_EQ(found[0].data, (std::vector<unsigned char>{0xAB, 0, 0, 0}));
    EXPECT_EQ(found[1].type, rt_group_icon);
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

TEST(LauncherImage, PayloadIsFoundAgainExactly) {
    scratch s;
    std::vector<unsigned char> payload(100003);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<unsigned char>(i * 7 + i / 251);
    fs::path payload_file = s.write("payload.bin", payload);
    std::vector<unsigned char> front = build_block_front({u"{TEMP}\\x", u"Co", u"P", u"1", u"1.0.0.0", u"1.0.0.0"}, payload.size());
    write_launcher_image(kit_image(), some_resources(), front, payload_file, s.path("out.exe"), s.path("out.exe"));
    std::vector<unsigned char> image = read_file(s.path("out.exe"));
    EXPECT_EQ(image.size() % 4096, 0u);
    auto found = launcher_payload(image);
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(std::equal(found->begin(), found->end(), payload.begin(), payload.end()));
    // A plain file, or the kit image before it is finished, holds no build block.
    EXPECT_FALSE(launcher_payload(payload).has_value());
    EXPECT_FALSE(launcher_payload(read_file(kit_image())).has_value());
}

TEST(LauncherImage, RefusesKitImagesItCannotFinish) {
    scratch s;
    fs::path payload = s.write("payload.bin", {0x56, 0x51, 0x5A});
    std::vector<unsigned char> front = build_block_front({u"a", u"", u"", u"", u"", u""}, 3);
    write_launcher_image(kit_image(), some_resources(), front, payload, s.path("finished.exe"), s.path("finished.exe"));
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
        EXPECT_EQ(failure_code([&] { write_launcher_image(c.image, some_resources(), front, payload, s.path("x.exe"), s.path("x.exe")); },
                               &message),
                  exit_kit)
            << c.what;
        EXPECT_NE(message.find("cannot be used"), std::string::npos) << c.what << ": " << message;
    }
}

namespace {
std::uint32_t field32(const std::vector<unsigned char> &image, std::size_t at) { return load_le32(image.data() + at); }
void set16(std::vector<unsigned char> &image, std::size_t at, std::uint16_t v) { store_le16(image.data() + at, v); }
void set32(std::vector<unsigned char> &image, std::size_t at, std::uint32_t v) { store_le32(image.data() + at, v); }
}  // namespace

// Hostile or damaged images: `torvex list` and `verify` read whatever file they are given, and the
// kit image could be damaged on disk. Each is refused (or simply not a launcher), never a crash.
TEST(LauncherImage, DamagedHeadersAreRefusedNotTrusted) {
    scratch s;
    const std::vector<unsigned char> kit = read_file(kit_image());
    const std::size_t pe = field32(kit, 0x3C), optional = pe + 24;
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
        std::vector<unsigned char> image = kit;
        c.apply(image);
        EXPECT_FALSE(launcher_payload(image).has_value());
        fs::path damaged = s.write("damaged.exe", image);
        std::string message;
        EXPECT_EQ(failure_code([&] { write_launcher_image(damaged, some_resources(), front, payload, s.path("x.exe"), s.path("x.exe")); },
                               &message),
                  exit_kit);
        EXPECT_NE(message.find("cannot be used"), std::string::npos) << message;
        EXPECT_FALSE(fs::exists(s.path("x.exe")));
    }
}

TEST(VersionResource, TextsTooLongForItsSixteenBitLengthsAreRefused) {
    version_texts texts;
    texts.strings = {{u"CompanyName", std::u16string(20000, u'c')}, {u"ProductName", u"P"}};
    EXPECT_NO_THROW(version_resource(texts));
    texts.strings[0].second = std::u16string(40000, u'c');
    std::string message;
    EXPECT_EQ(failure_code([&] { version_resource(texts); }, &message), exit_usage);
    EXPECT_NE(message.find("40000 characters in CompanyName"), std::string::npos) << message;
    // Lengths that fit are written as they are: the root node's length is the resource's size.
    texts.strings[0].second = std::u16string(30000, u'c');
    std::vector<unsigned char> resource = version_resource(texts);
    EXPECT_EQ(load_le16(resource.data()), resource.size());
}
