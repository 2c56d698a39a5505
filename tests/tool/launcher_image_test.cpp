// Finishing the kit's launcher image: what is refused, and that nothing is left behind when it is.
// (What Windows makes of the result is checked end to end, under Wine.)
#include "build_block.h"
#include "files.h"
#include "launcher_image.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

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
