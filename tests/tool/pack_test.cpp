// The packer: what it writes (read back through an independent reader of the format), and what it refuses.
#include "files.h"
#include "errors.h"
#include "names.h"
#include "pack.h"
#include "payload_format.h"
#include "temp_directory.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zlib.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>

namespace fs = std::filesystem;
using namespace torvex;

namespace {
// Packs small trees built in temporary directories and checks the block that results, the names
// and order of its records, and the refusals. temp_tree lays files out under root()/app, so that
// blocks and link targets can sit beside the application without being part of it. Tests of the
// output pack a tree and read the block back through unpack or inspect_block. Tests of refused
// input mostly go through refusal_code, which only collects entries and compresses nothing.
class temp_tree : public temp_directory {
public:
    temp_tree() : temp_directory("torvex-tool-test") {}
    fs::path app() const { return root() / "app"; }
    // Parent directories are made first because an ofstream does not create them. The temporary
    // stream closes at the end of its statement, so the file is complete when this returns.
    void file(const std::string &relative, const std::string &content) const {
        fs::path p = app() / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
};

// The seed fixes the whole sequence, so a failure can be repeated. The bytes have no pattern for
// zstd to use, which keeps the compressed size close to n; the size-limit test depends on that.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (char &c : out) c = static_cast<char>(rng());
    return out;
}

struct unpacked {
    std::vector<record> records;
    std::map<std::u16string, std::string> contents;
};

unpacked unpack(const fs::path &block_file) {
    std::vector<unsigned char> data = read_file(block_file.string());
    unpacked out;
    read_records(
        data, [&](const record &r) { out.records.push_back(r); },
        [&](const record &r, std::span<const unsigned char> piece) {
            // Content arrives in pieces, so each is appended. operator[] makes the entry on the
            // first piece, even an empty one; the round trip looks up empty.dat here, so the
            // reader must hand over a piece for a zero-length file too.
            out.contents[r.name].append(reinterpret_cast<const char *>(piece.data()), piece.size());
        });
    return out;
}

std::uint32_t crc_of(const std::string &s) {
    uLong crc = crc32(0L, reinterpret_cast<const Bytef *>(s.data()), static_cast<uInt>(s.size()));
    // A stored 0 means that a record carries no checksum, so content whose CRC-32 really is 0 is
    // recorded as 1. The four bytes of crc-zero.bin are such content.
    return crc == 0 ? 1 : static_cast<std::uint32_t>(crc);
}

pack_result pack_quietly(const fs::path &app, const std::string &main, const fs::path &out, int threads = 0) {
    pack_options options;
    options.app_dir = app;
    options.main = main;
    options.level = 3;
    options.threads = threads;
    options.progress = false;
    return pack_app(options, out);
}

// When collecting succeeds, *message is left as it was, so a caller that reuses a string must
// check the code before the text. Exceptions other than failure pass through and fail the test.
exit_code refusal_code(const fs::path &app, const std::string &main, std::string *message = nullptr) {
    try {
        collect_entries(app, main);
    } catch (const failure &f) {
        if (message != nullptr) *message = f.what();
        return f.code();
    }
    return exit_ok;
}
}  // namespace

TEST(Pack, RoundTripKeepsEveryFileMainFirstAndTheRestInNameOrder) {
    temp_tree t;
    std::map<std::string, std::string> files = {
        {"bin/app.exe", random_bytes(300000, 1)},
        {"bin/lib.dll", random_bytes(70000, 2)},
        {"a-first.txt", "alphabetically first"},
        {"empty.dat", ""},
        {"crc-zero.bin", std::string("\x9d\x0a\xd9\x6d", 4)},
        {"data/m\xc3\xbcller \xe6\x97\xa5\xe6\x9c\xac.txt", "non-ASCII name"},
        {"data/deep/er/file.txt", std::string(0x10000, 'z')},
    };
    for (const auto &[name, content] : files) t.file(name, content);
    fs::path block = t.root() / "payload.bin";
    pack_result result = pack_quietly(t.app(), "bin/app.exe", block);
    EXPECT_EQ(result.files, files.size());

    unpacked u = unpack(block);
    ASSERT_EQ(u.records.size(), files.size());
    EXPECT_EQ(u.records[0].name, u"bin\\app.exe");
    // Record 0 is the main file and stands outside the order: bin\app.exe comes before
    // a-first.txt. The first pair compared is therefore records 1 and 2.
    for (std::size_t i = 2; i < u.records.size(); ++i) EXPECT_LT(u.records[i - 1].name, u.records[i].name);
    for (const auto &[name, content] : files) {
        // Records hold Windows paths, so bin/lib.dll has to be looked up as bin\lib.dll.
        std::string windows_name = name;
        std::replace(windows_name.begin(), windows_name.end(), '/', '\\');
        std::u16string key = *utf8_to_utf16(windows_name);
        ASSERT_TRUE(u.contents.count(key)) << name;
        EXPECT_EQ(u.contents[key], content) << name;
        auto r = std::find_if(u.records.begin(), u.records.end(), [&](const record &x) { return x.name == key; });
        EXPECT_EQ(r->size, content.size()) << name;
        EXPECT_EQ(r->checksum, crc_of(content)) << name;
    }
    EXPECT_EQ(std::find_if(u.records.begin(), u.records.end(), [](const record &x) { return x.name == u"crc-zero.bin"; })
                  ->checksum,
              1u);
}

TEST(Pack, BlockLayoutFrameHeaderAndWindow) {
    temp_tree t;
    // The record stream comes to 5030 bytes: 16 for the seven name units and their terminator, 8
    // for the size, 4 for the checksum, 5000 of content and 2 for the end mark. That is more than
    // 2^12 = 4096 and fits in 2^13 = 8192, hence the window log of 13 below.
    t.file("app.exe", random_bytes(5000, 3));
    fs::path block_file = t.root() / "payload.bin";
    pack_result result = pack_quietly(t.app(), "app.exe", block_file);
    std::vector<unsigned char> block = read_file(block_file.string());
    ASSERT_EQ(block.size() % 8, 0u);
    EXPECT_EQ(block.size(), result.block_bytes);
    block_layout layout = inspect_block(block);
    EXPECT_TRUE(layout.trailer_ok);
    EXPECT_EQ(3 + layout.frame_size + layout.fill + 8, block.size());

    ZSTD_frameHeader header{};
    ASSERT_EQ(ZSTD_getFrameHeader(&header, block.data() + 3, block.size() - 3), 0u);
    EXPECT_EQ(header.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);
    EXPECT_EQ(header.checksumFlag, 0u);
    EXPECT_EQ(header.dictID, 0u);
    // About 5 KB of records: an 8 KiB window is all it needs.
    EXPECT_EQ(result.window_log, 13);
    EXPECT_LE(header.windowSize, 1u << 13);
}

// The result is the smallest log whose power of two holds the payload, kept between 10 and 23:
// 1024 bytes fit in 2^10, 1025 need 2^11, and sizes past 2^23 stay at 23. The 2^33 case would turn
// into 0 if the size were cut to 32 bits.
TEST(Pack, WindowFollowsThePayloadUpTo2To23) {
    struct case_t {
        std::uint64_t bytes;
        int log;
    } cases[] = {{1, 10}, {1024, 10}, {1025, 11}, {1u << 20, 20}, {(1u << 20) + 1, 21},
                 {std::uint64_t{1} << 23, 23}, {(std::uint64_t{1} << 23) + 1, 23}, {std::uint64_t{1} << 33, 23}};
    for (const case_t &c : cases) EXPECT_EQ(window_log_for(c.bytes), c.log) << c.bytes;
}

TEST(Pack, SameInputGivesTheSameBytesWhateverTheThreads) {
    temp_tree t;
    t.file("app.exe", random_bytes(200000, 4));
    for (int i = 0; i < 40; ++i) t.file("lib/file" + std::to_string(i) + ".txt", std::string(5000 + i, 'a' + i % 26));
    pack_quietly(t.app(), "app.exe", t.root() / "one.bin", 1);
    pack_quietly(t.app(), "app.exe", t.root() / "two.bin", 2);
    // A second run with two threads can catch output that depends on how the threads were
    // scheduled, which comparing one thread with two might miss.
    pack_quietly(t.app(), "app.exe", t.root() / "again.bin", 2);
    std::vector<unsigned char> one = read_file((t.root() / "one.bin").string());
    EXPECT_EQ(one, read_file((t.root() / "two.bin").string()));
    EXPECT_EQ(one, read_file((t.root() / "again.bin").string()));
}

TEST(Pack, RefusesWhatWindowsOrTheLauncherCannotHold) {
    struct case_t {
        std::string what;
        std::vector<std::string> files;
        std::string main;
        std::string message_part;
    } cases[] = {
        {"missing main", {"other.exe"}, "app.exe", "main file"},
        {"main is a directory", {"app.exe/inner.txt"}, "app.exe", "main file"},
        {"reserved character", {"app.exe", "a<b.txt"}, "app.exe", "reserves"},
        {"backslash in a name", {"app.exe", "a\\b.txt"}, "app.exe", "reserves"},
        {"colon", {"app.exe", "a:b"}, "app.exe", "reserves"},
        {"trailing dot", {"app.exe", "name."}, "app.exe", "trailing dot"},
        {"trailing space", {"app.exe", "dir /x.txt"}, "app.exe", "trailing dot or space"},
        {"device name", {"app.exe", "CON"}, "app.exe", "device"},
        {"device name with extension", {"app.exe", "lib/nul.txt"}, "app.exe", "device"},
        {"numbered device", {"app.exe", "com1.log"}, "app.exe", "device"},
        {"control character", {"app.exe", "tab\there"}, "app.exe", "control"},
        {"case clash", {"app.exe", "Readme.txt", "README.TXT"}, "app.exe", "differ only in case"},
        {"non-ASCII case clash", {"app.exe", "\xc3\x84rger.txt", "\xc3\xa4rger.txt"}, "app.exe", "differ only in case"},
        {"file and directory clash", {"app.exe", "lib", "LIB/x.dll"}, "app.exe", "directory of that name"},
        {"Wine's short name of a file", {"app.exe", "verylongfilename.dat", "VERY~VR4.DAT"}, "app.exe",
         "'VERY~VR4.DAT' in the application directory could be the short (8.3) name Windows gives 'verylongfilename.dat'"},
        {"Windows' short name of a folder", {"app.exe", "lib/Program Files/a.txt", "lib/progra~1/b.txt"}, "app.exe",
         "'progra~1' in 'lib' could be the short (8.3) name Windows gives 'Program Files'"},
        {"not UTF-8", {"app.exe", "bad\xff.txt"}, "app.exe", "UTF-8"},
        {"overlong UTF-8", {"app.exe", "bad\xc0\xaf.txt"}, "app.exe", "UTF-8"},
        {"name of 1024 units", {"app.exe", std::string(200, 'd') + "/" + std::string(200, 'd') + "/" +
                                               std::string(200, 'd') + "/" + std::string(200, 'd') + "/" +
                                               std::string(221, 'f')},
         "app.exe", "1023"},
    };
    for (const case_t &c : cases) {
        temp_tree t;
        fs::create_directories(t.app());
        for (const std::string &f : c.files) t.file(f, "x");
        std::string message;
        EXPECT_EQ(refusal_code(t.app(), c.main, &message), exit_bad_input) << c.what;
        EXPECT_NE(message.find(c.message_part), std::string::npos) << c.what << ": " << message;
    }
    // 1023 units is the most a name may have.
    temp_tree t;
    t.file("app.exe", "x");
    t.file(std::string(200, 'd') + "/" + std::string(200, 'd') + "/" + std::string(200, 'd') + "/" +
               std::string(200, 'd') + "/" + std::string(219, 'f'),
           "x");
    EXPECT_EQ(refusal_code(t.app(), "app.exe"), exit_ok);
    // Two files to the system: it does not upper-case a dotless i (nor µ, ſ, ς and a few more).
    temp_tree apart;
    apart.file("app.exe", "x");
    apart.file("f\xc4\xb1.txt", "1");
    apart.file("fI.txt", "2");
    EXPECT_EQ(refusal_code(apart.app(), "app.exe"), exit_ok);
}

TEST(Pack, LinksAreFollowedButLoopsAndBrokenOnesRefused) {
    temp_tree t;
    t.file("app.exe", "x");
    t.file("real/data.txt", "through a link");
    fs::create_directory_symlink(t.app() / "real", t.app() / "alias");
    std::vector<entry> entries = collect_entries(t.app(), "app.exe");
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const entry &e) { return e.name == u"alias\\data.txt"; }));

    fs::create_directory_symlink(t.app(), t.app() / "real" / "loop");
    std::string message;
    EXPECT_EQ(refusal_code(t.app(), "app.exe", &message), exit_bad_input);
    EXPECT_NE(message.find("leads back into itself"), std::string::npos) << message;
    // The loop has to go before the next case: the broken link is checked by exit code alone, and
    // a leftover loop would give that same code and hide a missing check.
    fs::remove(t.app() / "real" / "loop");

    fs::create_symlink(t.app() / "nowhere", t.app() / "broken");
    EXPECT_EQ(refusal_code(t.app(), "app.exe", &message), exit_bad_input);
    fs::remove(t.app() / "broken");

    ASSERT_EQ(mkfifo((t.app() / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(refusal_code(t.app(), "app.exe", &message), exit_bad_input);
    EXPECT_NE(message.find("neither a file nor a directory"), std::string::npos) << message;
}

TEST(Pack, LinksLeadingOutsideTheApplicationDirectoryAreNamedInOneNote) {
    temp_tree t;
    t.file("app.exe", "x");
    t.file("lib/data.txt", "inside");
    t.file("real/x.txt", "inside too");
    fs::create_directories(t.root() / "outside" / "dir");
    fs::create_directories(t.root() / "app2");  // shares the folder name's first letters, lies outside
    std::ofstream(t.root() / "outside" / "tool.exe") << "tool";
    std::ofstream(t.root() / "outside" / "dir" / "f.txt") << "f";
    std::ofstream(t.root() / "app2" / "g.txt") << "g";
    fs::create_symlink(t.app() / "lib" / "data.txt", t.app() / "alias.txt");      // inside, absolute
    fs::create_directory_symlink("../app/real", t.app() / "again");                // out and back in: inside
    fs::create_symlink(t.root() / "outside" / "tool.exe", t.app() / "tool.exe");
    fs::create_directory_symlink(t.root() / "outside" / "dir", t.app() / "shared");
    fs::create_directory_symlink("../../app2", t.app() / "lib" / "near");
    // The second pass reaches the same tree through a link to it and must give the same three
    // names, so inside and outside cannot be told apart by comparing paths as they were typed.
    for (const fs::path &app_dir : {t.app(), t.root() / "app-link"}) {
        if (app_dir != t.app()) fs::create_directory_symlink(t.app(), app_dir);  // the directory given through a link
        app_tree tree = collect_tree(app_dir, "app.exe");
        std::vector<std::u16string> names;
        for (const outside_link &l : tree.outside_links) names.push_back(l.name);
        EXPECT_EQ(names, (std::vector<std::u16string>{u"lib\\near", u"shared", u"tool.exe"})) << app_dir;
        ASSERT_EQ(tree.outside_links.size(), 3u);
        // The temporary directory may itself lie behind a link, so the expected destination is
        // resolved before it is compared.
        EXPECT_EQ(tree.outside_links[1].destination, fs::canonical(t.root() / "outside" / "dir"));
        std::string note = outside_links_note(tree.outside_links);
        EXPECT_EQ(note.rfind("3 links lead outside the application directory", 0), 0u) << note;
        EXPECT_NE(note.find("shared -> " + fs::canonical(t.root() / "outside" / "dir").string()), std::string::npos) << note;
        EXPECT_EQ(note.find('\n'), std::string::npos);
        // What they lead to is packed, as copies.
        std::vector<entry> entries = tree.entries;
        EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const entry &e) { return e.name == u"shared\\f.txt"; }));
    }
    // Past three, the rest is a count: the note stays one line whatever the tree.
    std::vector<outside_link> many(7, outside_link{u"x", "/elsewhere"});
    std::string note = outside_links_note(many);
    EXPECT_EQ(note.rfind("7 links lead", 0), 0u) << note;
    EXPECT_NE(note.find(", and 4 more)"), std::string::npos) << note;
    // Each link shown has one arrow, and neither "x" nor "/elsewhere" contains '>', so counting
    // that character gives the links shown: 3 of 7, which leaves the 4 in the text.
    EXPECT_EQ(std::count(note.begin(), note.end(), '>'), 3) << note;
    EXPECT_NE(outside_links_note({outside_link{u"one", "/x"}}).find("1 link leads outside"), std::string::npos);
}

TEST(Pack, FailedPackLeavesNoOutputBehind) {
    temp_tree t;
    t.file("other.exe", "x");
    fs::path out = t.root() / "payload.bin";
    EXPECT_THROW(pack_quietly(t.app(), "app.exe", out), failure);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(t.root() / "payload.bin.partial"));
}

// A size limit stops the packer as soon as the compressed output passes it, not after the whole
// compression: with incompressible content, long before the last file is read.
TEST(Pack, ALimitStopsPackingOnceTheOutputPassesIt) {
    temp_tree t;
    t.file("app.exe", "MZ");
    // Each file has its own seed, so that none repeats another and gives zstd matches across
    // files. The 8 MiB of content then has to run past the 3 MiB limit below.
    for (unsigned i = 0; i < 8; ++i) t.file("data/part" + std::to_string(i) + ".bin", random_bytes(1 << 20, i));
    fs::path out = t.root() / "payload.bin";
    pack_options options;
    options.app_dir = t.app();
    options.main = "app.exe";
    options.level = 1;
    options.progress = false;
    options.max_block_bytes = 3 << 20;
    options.too_big_message = "too big for the launcher";
    try {
        pack_app(options, out);
        FAIL() << "no refusal";
    } catch (const failure &f) {
        EXPECT_EQ(f.code(), exit_bad_input);
        EXPECT_STREQ(f.what(), "too big for the launcher");
    }
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(t.root() / "payload.bin.partial"));
    // The same tree within a limit just above its size packs whole.
    options.max_block_bytes = 9 << 20;
    // Random content does not shrink, so a block of more than 8 MiB shows that all eight parts
    // went in under the raised limit.
    EXPECT_GT(pack_app(options, out).block_bytes, std::uint64_t{8} << 20);
}
