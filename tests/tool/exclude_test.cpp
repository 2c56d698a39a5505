// --exclude: the glob forms, and what the walk of the application directory leaves out and notes;
// files packed twice under two names.
#include "errors.h"
#include "exclude.h"
#include "names.h"
#include "pack.h"
#include "test_helpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace fs = std::filesystem;
using namespace torvex;

namespace {
struct tree : app_directory {
    tree() : app_directory("torvex-exclude", "app") {}
};

std::vector<std::string> names(const app_tree &t) {
    std::vector<std::string> out;
    for (const entry &e : t.entries) out.push_back(utf16_to_utf8(e.name));
    return out;
}

std::vector<exclude_pattern> patterns(std::initializer_list<const char *> texts) {
    std::vector<exclude_pattern> out;
    for (const char *t : texts) out.push_back(parse_exclude_pattern(t));
    return out;
}
}  // namespace

TEST(Exclude, GlobFormsMatchAsInIgnoreFiles) {
    struct {
        const char *pattern;
        const char *path;
        bool folder;
        bool excluded;
    } cases[] = {
        {"*.pdb", "app.pdb", false, true},
        {"*.pdb", "lib/deep/x.PDB", false, true},       // any depth, any letter case
        {"\u00c4*.txt", "\u00e4pfel.txt", false, true},   // letters outside ASCII too, as Windows folds them
        {"*.pdb", "app.pdbx", false, false},
        {"logs", "logs", true, true},
        {"logs", "data/logs", true, true},              // a name, at any depth
        {"logs", "logs.txt", false, false},
        {"logs/", "logs", false, false},                // folders only
        {"logs/", "sub/logs", true, true},
        {"/cache", "cache", true, true},                // anchored at the top
        {"/cache", "sub/cache", true, false},
        {"data/*.log", "data/a.log", false, true},      // a '/' anchors too
        {"data/*.log", "x/data/a.log", false, false},
        {"data/*.log", "data/sub/a.log", false, false}, // '*' stays within a name
        {"**/test/**", "a/b/test/c/d.txt", false, true},
        {"**/test/**", "test/d.txt", false, true},
        {"**/test/**", "test", true, false},
        {"a/**/b", "a/b", true, true},
        {"a/**/b", "a/x/y/b", true, true},
        {"a/**/b", "a/x/y/c", true, false},
        {"**", "anything/at/all", false, true},
        {"?.txt", "a.txt", false, true},
        {"?.txt", "ab.txt", false, false},
        {"[a-c]*.dll", "b1.dll", false, true},
        {"[a-c]*.dll", "d1.dll", false, false},
        {"[!a-c]*.dll", "d1.dll", false, true},
        {"node_modules\\.cache", "node_modules/.cache", true, true},  // '\' read as '/'
        {"*", "dir/x", false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " against " + c.path);
        EXPECT_EQ(excluded_by(parse_exclude_pattern(c.pattern), c.path, c.folder), c.excluded);
    }
    for (const char *bad : {"", "/", "[abc", "x/[a"}) {
        EXPECT_EQ(failure_code([&] { parse_exclude_pattern(bad); }), exit_usage) << bad;
    }
}

TEST(Exclude, TheWalkLeavesOutFilesAndWholeFoldersAndSaysWhat) {
    tree t;
    t.file("app.exe", "MZ");
    t.file("app.pdb", "12345");
    t.file("logs/today.log");
    t.file("logs/old/a.log");
    t.file("lib/keep.dll");
    t.file("lib/keep.pdb", "123");
    t.file("cache/x");
    t.file("lib/cache/y");  // only the top cache/ is meant below
    // A name Windows refuses does not stop a build that leaves it out.
    t.file("logs/bad:name.log");
    app_tree walked = collect_tree(t.app(), "app.exe", patterns({"*.pdb", "logs/", "/cache", "*.none"}));
    EXPECT_EQ(names(walked), (std::vector<std::string>{"app.exe", "lib\\cache\\y", "lib\\keep.dll"}));
    EXPECT_EQ(walked.excluded.files, 2u);
    EXPECT_EQ(walked.excluded.bytes, 8u);
    EXPECT_EQ(walked.excluded.folders, 2u);
    EXPECT_EQ(walked.excluded.unused, (std::vector<std::string>{"*.none"}));
    std::string note = exclusions_note(walked.excluded);
    EXPECT_NE(note.find("left out 2 files (8 bytes) and 2 folders"), std::string::npos) << note;
    EXPECT_NE(note.find("--exclude '*.none' matched nothing"), std::string::npos) << note;
    // The main file cannot be left out, nor can the folder it lies in.
    t.file("bin/main.exe", "MZ");
    for (const char *pattern : {"*.exe", "bin/", "/bin/main.exe"}) {
        SCOPED_TRACE(pattern);
        try {
            collect_tree(t.app(), "bin/main.exe", patterns({pattern, "logs/"}));
            ADD_FAILURE() << "packed without its main file";
        } catch (const failure &f) {
            EXPECT_EQ(f.code(), exit_usage);
            EXPECT_NE(std::string(f.what()).find("is left out by --exclude"), std::string::npos) << f.what();
        }
    }
}

TEST(Exclude, HardLinksLinksAndEqualCopiesAreNamedWithTheBytesTheyAdd) {
    tree t;
    std::string big(copy_check_min_size + 10, 'b');
    std::string other = big;
    other.back() = 'c';  // same size, other content
    t.file("app.exe", "MZ");
    t.file("bin/node.exe", big);
    ASSERT_EQ(link((t.app() / "bin/node.exe").c_str(), (t.app() / "node.exe").c_str()), 0);
    fs::create_symlink("bin/node.exe", t.app() / "node-link.exe");
    t.file("copy/node.exe", big);
    t.file("near/node.exe", other);
    t.file("small/a.txt", "same");  // small equal files are not read twice to compare
    t.file("small/b.txt", "same");
    app_tree walked = collect_tree(t.app(), "app.exe");
    std::vector<std::string> repeated;
    for (const second_copy &c : walked.copies) {
        repeated.push_back(utf16_to_utf8(c.name) + "=" + utf16_to_utf8(c.first) + (c.same_file ? " (same file)" : ""));
        EXPECT_EQ(c.size, big.size());
    }
    EXPECT_EQ(repeated, (std::vector<std::string>{"copy\\node.exe=bin\\node.exe", "node-link.exe=bin\\node.exe (same file)",
                                                   "node.exe=bin\\node.exe (same file)"}));
    std::string note = copies_note(walked.copies);
    EXPECT_NE(note.find("3 files are further names (hard links or links) or copies of other files"), std::string::npos) << note;
    EXPECT_NE(note.find("they add " + std::to_string(3 * big.size()) + " bytes"), std::string::npos) << note;
    // Left out, a copy is no longer named.
    EXPECT_EQ(collect_tree(t.app(), "app.exe", patterns({"copy/", "node*.exe"})).copies.size(), 0u);
}
