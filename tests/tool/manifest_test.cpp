// The execution level: read from a program's manifest, given to the launcher's, shown by list.
#include "build.h"
#include "build_block.h"
#include "files.h"
#include "launcher_image.h"
#include "manifest.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace torvex;
namespace fs = std::filesystem;

namespace {
std::vector<unsigned char> bytes_of(const std::string &text) { return {text.begin(), text.end()}; }

std::vector<unsigned char> utf16_with_mark(const std::string &text) {
    std::vector<unsigned char> out = {0xFF, 0xFE};
    for (char c : text) {
        out.push_back(static_cast<unsigned char>(c));
        out.push_back(0);
    }
    return out;
}

const char *const administrator_manifest =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
    "  <trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\"><security><requestedPrivileges>\n"
    "    <requestedExecutionLevel level=\"requireAdministrator\" uiAccess=\"false\"/>\n"
    "  </requestedPrivileges></security></trustInfo>\n"
    "</assembly>\n";

// A Windows program whose resources hold this manifest: the kit's image finished with it alone.
fs::path program_with_manifest(const scratch &s, const std::string &name, const std::vector<unsigned char> &manifest) {
    fs::path payload = s.write(name + ".payload", {'V', 'Q', 'Z'});
    output_file out(s.path(name));
    std::vector<resource_entry> resources;
    if (!manifest.empty()) resources.push_back({rt_manifest, 1, manifest});
    resources.push_back({rt_version, 1, version_resource({})});
    write_launcher_image(kit_image(), resources, build_block_front({u"a", u"", u"", u"", u"", u""}, 3), payload, out,
                         payload_placement::image);
    out.commit();
    return s.path(name);
}

// The level the launcher built from this main program asks for, as `torvex list` reads it.
std::optional<execution_level> built_level(const scratch &s, const fs::path &app, std::optional<execution_level> option,
                                           build_report *report = nullptr) {
    // The kit the tests build with: the staged one beside torvex.
    setenv("TORVEX_KIT", kit_image().parent_path().parent_path().parent_path().c_str(), 1);
    build_options o;
    o.pack.app_dir = app;
    o.pack.main = "main.exe";
    o.pack.level = 1;
    o.pack.progress = false;
    o.output = s.path("launcher.exe");
    o.level = option;
    build_report r = build_launcher(o);
    if (report != nullptr) *report = r;
    std::vector<unsigned char> image = read_file(o.output);
    std::optional<launcher_contents> contents = read_launcher(image);
    EXPECT_TRUE(contents.has_value());
    std::optional<std::span<const unsigned char>> manifest = pe_resource(image, rt_manifest, 1);
    EXPECT_TRUE(manifest.has_value());
    // The rest of the kit's manifest stays as it was: only the level differs.
    std::string text(manifest->begin(), manifest->end());
    EXPECT_NE(text.find("<ws2:longPathAware>true</ws2:longPathAware>"), std::string::npos);
    EXPECT_NE(text.find("uiAccess=\"false\""), std::string::npos);
    return contents ? contents->level : std::nullopt;
}
}  // namespace

TEST(ExecutionLevel, ReadFromTheManifestAsWindowsReadsIt) {
    struct level_case {
        const char *what;
        std::vector<unsigned char> manifest;
        std::optional<execution_level> level;
    };
    const level_case cases[] = {
        {"requireAdministrator", bytes_of(administrator_manifest), execution_level::require_administrator},
        {"highestAvailable with a namespace prefix and single quotes",
         bytes_of("<ms_asmv2:requestedExecutionLevel uiAccess='false' level='highestAvailable'/>"), execution_level::highest_available},
        {"asInvoker, the attribute spread over lines", bytes_of("<requestedExecutionLevel\n  level\n=\n\"asInvoker\"/>"),
         execution_level::as_invoker},
        {"UTF-16 with its byte-order mark", utf16_with_mark(administrator_manifest), execution_level::require_administrator},
        {"no element: as the invoker", bytes_of("<assembly><dependency/></assembly>"), std::nullopt},
        {"the name in a comment is no element",
         bytes_of("<!-- requestedExecutionLevel level=\"requireAdministrator\" --><requestedExecutionLevel level=\"asInvoker\"/>"),
         execution_level::as_invoker},
        {"an unknown level", bytes_of("<requestedExecutionLevel level=\"admin\"/>"), std::nullopt},
        {"an element without a level", bytes_of("<requestedExecutionLevel uiAccess=\"false\"/>"), std::nullopt},
        {"a level attribute only in another element", bytes_of("<requestedExecutionLevel/><x level=\"requireAdministrator\"/>"),
         std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const level_case &c : cases) EXPECT_EQ(requested_execution_level(c.manifest), c.level) << c.what;
}

TEST(ExecutionLevel, TheLauncherAsksForWhatTheMainProgramAsksForUnlessTheOptionSaysOtherwise) {
    scratch s;
    fs::create_directories(s.path("admin"));
    fs::copy_file(program_with_manifest(s, "admin.exe", bytes_of(administrator_manifest)), s.path("admin") / "main.exe");
    fs::create_directories(s.path("highest"));
    fs::copy_file(program_with_manifest(s, "highest.exe", utf16_with_mark("<requestedExecutionLevel level=\"highestAvailable\"/>")),
                  s.path("highest") / "main.exe");
    fs::create_directories(s.path("plain"));
    fs::copy_file(program_with_manifest(s, "plain.exe", {}), s.path("plain") / "main.exe");

    build_report report;
    EXPECT_EQ(built_level(s, s.path("admin"), std::nullopt, &report), execution_level::require_administrator);
    ASSERT_FALSE(report.notes.empty());
    EXPECT_NE(report.notes.back().find("asks for requireAdministrator"), std::string::npos) << report.notes.back();
    EXPECT_EQ(built_level(s, s.path("highest"), std::nullopt), execution_level::highest_available);
    EXPECT_EQ(built_level(s, s.path("plain"), std::nullopt, &report), execution_level::as_invoker);
    EXPECT_TRUE(report.notes.empty());
    // The option wins, both ways.
    EXPECT_EQ(built_level(s, s.path("admin"), execution_level::as_invoker, &report), execution_level::as_invoker);
    EXPECT_TRUE(report.notes.empty());
    EXPECT_EQ(built_level(s, s.path("plain"), execution_level::require_administrator), execution_level::require_administrator);
}

TEST(ExecutionLevel, ResourcesOfDamagedImagesAreNotFound) {
    scratch s;
    std::vector<unsigned char> image = read_file(program_with_manifest(s, "p.exe", bytes_of(administrator_manifest)));
    ASSERT_TRUE(pe_resource(image, rt_manifest, 1).has_value());
    EXPECT_FALSE(pe_resource(image, rt_manifest, 2).has_value());
    // Cut anywhere, or with its resource directory pointing past the end, nothing is read out of bounds.
    for (std::size_t cut : {std::size_t{0}, std::size_t{0x40}, std::size_t{600}, image.size() / 2, image.size() - 1}) {
        std::vector<unsigned char> shorter(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(cut));
        auto found = pe_resource(shorter, rt_manifest, 1);
        if (found) {
            EXPECT_LE(found->data() + found->size(), shorter.data() + shorter.size());
        }
    }
    EXPECT_FALSE(pe_resource(bytes_of("MZ not a program"), rt_manifest, 1).has_value());
    // The kit's manifest takes any level.
    std::vector<unsigned char> kit_manifest =
        read_file(kit_image().parent_path().parent_path().parent_path() / "share" / "torvex" / "manifest.xml");
    EXPECT_EQ(requested_execution_level(kit_manifest), execution_level::as_invoker);
    EXPECT_EQ(requested_execution_level(manifest_with_level(kit_manifest, execution_level::highest_available)),
              execution_level::highest_available);
    EXPECT_EQ(failure_code([] { manifest_with_level(bytes_of("<assembly/>"), execution_level::as_invoker); }), exit_kit);
}

// Programs besides the main one that ask for administrator rights land where the user's programs can
// change them: the build says which, at which level, and what follows; a program that asks for none,
// a file that is no program and a program not named .exe are not named.
TEST(ExecutionLevel, OtherProgramsAskingForAdministratorRightsAreNamedInANote) {
    scratch s;
    fs::path app = s.path("app");
    fs::create_directories(app / "tools");
    fs::create_directories(app / "data");
    fs::copy_file(program_with_manifest(s, "main.exe", {}), app / "main.exe");
    fs::copy_file(program_with_manifest(s, "setup.exe", bytes_of(administrator_manifest)), app / "tools" / "Setup.EXE");
    fs::copy_file(program_with_manifest(s, "helper.exe", bytes_of("<requestedExecutionLevel level=\"highestAvailable\"/>")),
                  app / "helper.exe");
    fs::copy_file(program_with_manifest(s, "plain.exe", {}), app / "plain.exe");
    fs::copy_file(program_with_manifest(s, "asinvoker.exe", bytes_of("<requestedExecutionLevel level=\"asInvoker\"/>")),
                  app / "asinvoker.exe");
    fs::copy_file(app / "tools" / "Setup.EXE", app / "data" / "setup.bin");
    s.write("app/broken.exe", {'M', 'Z', 'x'});

    auto note_about_others = [](const build_report &report) -> std::string {
        for (const std::string &note : report.notes) {
            if (note.find("besides the main one") != std::string::npos) return note;
        }
        return {};
    };
    build_report report;
    EXPECT_EQ(built_level(s, app, std::nullopt, &report), execution_level::as_invoker);
    std::string note = note_about_others(report);
    EXPECT_EQ(note,
              "2 programs besides the main one ask for administrator rights in their manifests: helper.exe (highestAvailable), "
              "tools\\Setup.EXE (requireAdministrator). The launcher unpacks them where the user's programs can change files "
              "without those rights, so whatever is there when Windows starts one with them is what runs; the main program "
              "cannot start them with CreateProcess (error 740), only through the shell, which asks the user. Install such a "
              "program where only administrators can write, or leave it out with --exclude");
    // The main program's own request is the launcher's, told by its own note, not this one.
    fs::remove(app / "helper.exe");
    fs::remove(app / "tools" / "Setup.EXE");
    fs::remove(app / "main.exe");
    fs::copy_file(program_with_manifest(s, "admin-main.exe", bytes_of(administrator_manifest)), app / "main.exe");
    EXPECT_EQ(built_level(s, app, std::nullopt, &report), execution_level::require_administrator);
    EXPECT_EQ(note_about_others(report), "");
}
