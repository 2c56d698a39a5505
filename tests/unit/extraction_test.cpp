// Extraction of a record stream into a target directory, and the directory climb behind it.
#include "../../payload/payload.h"
#include "payload_blocks.h"
#include "test_support.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {
uint32_t crc_of(const std::vector<unsigned char> &block) {
    return static_cast<uint32_t>(crc32(0L, block.data(), static_cast<uInt>(block.size())));
}

void extract_into(const std::wstring &directory, const std::vector<unsigned char> &block, bool crc_of_block = true) {
    copy_wide(target_directory, path_capacity, directory.c_str());
    first_entry_path[0] = L'\0';
    // A launcher extracts once per process; here each extraction is a start of its own.
    forget_directories_made();
    // The build block's CRC of the block, as torvex writes it.
    if (crc_of_block) torvex_payload_crc = crc_of(block);
    payload_open_block(block.data(), block.size());
    extract_payload();
    payload_close();
}

FILETIME last_write(const std::wstring &path) {
    FILETIME written = {};
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, NULL);
    GetFileTime(file, NULL, NULL, &written);
    CloseHandle(file);
    return written;
}

// Marks a file as written long ago, so that any rewrite shows in its time stamp.
void age(const std::wstring &path) {
    FILETIME old = {0x3E8F4000, 0x01C07385};  // early 2001
    HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, 0, NULL);
    SetFileTime(file, NULL, NULL, &old);
    CloseHandle(file);
}

bool is_aged(const std::wstring &path) {
    FILETIME t = last_write(path);
    return t.dwLowDateTime == 0x3E8F4000 && t.dwHighDateTime == 0x01C07385;
}

std::string pattern(size_t count, int seed) {
    std::string out(count, '\0');
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<char>((i * 31 + seed * 17 + i / 97) & 0xFF);
    return out;
}

const std::map<std::wstring, std::string> &fixture_tree() {
    static const std::map<std::wstring, std::string> tree = {
        {L"app.exe", pattern(70000, 1)},
        {L"empty.dat", ""},
        {L"chunk-8000.bin", pattern(0x8000, 2)},
        {L"chunk-10000.bin", pattern(0x10000, 3)},
        {L"crc-zero.bin", std::string("\x9d\x0a\xd9\x6d", 4)},
        {L"lib\\plug ins\\deep\\m\u00fcller \u65e5\u672c.txt", "non-ASCII name"},
        {L"lib\\plug ins\\second.txt", "second"},
        {L"lib\\empty-too.dat", ""},
        {L"data\\big.bin", pattern(300000, 4)},
    };
    return tree;
}

std::vector<unsigned char> fixture_block() {
    const auto &tree = fixture_tree();
    std::string stream = record_bytes(L"app.exe", tree.at(L"app.exe"));
    for (const auto &[name, content] : tree) {
        if (name != L"app.exe") stream += record_bytes(name, content);
    }
    return block_of_stream(stream + end_mark());
}
}  // namespace

TEST(Extraction, WritesTheWholeTreeThenNothingOnASecondRun) {
    scratch_directory dir;
    std::wstring target = dir / L"missing parent\\target";
    std::vector<unsigned char> block = fixture_block();
    extract_into(target, block);
    EXPECT_EQ(std::wstring(first_entry_path), target + L"\\app.exe");
    for (const auto &[name, content] : fixture_tree()) {
        EXPECT_EQ(read_file(target + L"\\" + name), content) << ::testing::PrintToString(name);
        age(target + L"\\" + name);
    }
    extract_into(target, block);
    for (const auto &[name, content] : fixture_tree()) {
        EXPECT_TRUE(is_aged(target + L"\\" + name)) << "rewritten: " << ::testing::PrintToString(name);
    }
    EXPECT_EQ(std::wstring(first_entry_path), target + L"\\app.exe") << "remembered even when skipped";
}

TEST(Extraction, RewritesExactlyTheDamagedEntries) {
    scratch_directory dir;
    std::wstring target = dir.path();
    std::vector<unsigned char> block = fixture_block();
    extract_into(target, block);
    DeleteFileW((target + L"\\chunk-8000.bin").c_str());
    write_file(target + L"\\data\\big.bin", pattern(1000, 4));        // truncated
    write_file(target + L"\\lib\\plug ins\\second.txt", "Second");    // modified, same size
    write_file(target + L"\\empty.dat", "not empty any more");
    const std::vector<std::wstring> damaged = {L"chunk-8000.bin", L"data\\big.bin", L"lib\\plug ins\\second.txt",
                                               L"empty.dat"};
    for (const auto &[name, content] : fixture_tree()) {
        if (file_exists(target + L"\\" + name)) age(target + L"\\" + name);
    }
    extract_into(target, block);
    for (const auto &[name, content] : fixture_tree()) {
        bool was_damaged = std::find(damaged.begin(), damaged.end(), name) != damaged.end();
        EXPECT_EQ(read_file(target + L"\\" + name), content) << ::testing::PrintToString(name);
        EXPECT_EQ(is_aged(target + L"\\" + name), !was_damaged) << ::testing::PrintToString(name);
    }
}

// A stored checksum of 0 means the record carries none: its file is never created, and an existing
// one is rewritten without a content check, whether the directory is new (the shortcut that writes
// without looking, taken only under the target lock) or was there before.
TEST(Extraction, RecordWithoutChecksumIsSkippedWhenMissingAndRewrittenWhenPresent) {
    for (bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "under the target lock" : "without the lock");
        scratch_directory dir;
        std::vector<unsigned char> block = block_of_stream(record_bytes(L"first.txt", "x") +
                                                           record_bytes(L"new dir\\made.txt", "m") +
                                                           record_bytes(L"new dir\\zero.txt", "abc", 0) +
                                                           record_bytes(L"zero.txt", "abc", 0) + end_mark());
        copy_wide(target_directory, path_capacity, dir.path().c_str());
        if (locked) lock_target_directory();
        EXPECT_EQ(target_directory_locked(), locked);
        extract_into(dir.path(), block);
        EXPECT_TRUE(directory_exists(dir / L"new dir")) << "not made: the shortcut was not exercised";
        EXPECT_FALSE(file_exists(dir / L"new dir\\zero.txt"));
        EXPECT_FALSE(file_exists(dir / L"zero.txt"));

        write_file(dir / L"zero.txt", "old content");
        write_file(dir / L"new dir\\zero.txt", "");
        extract_into(dir.path(), block);
        EXPECT_EQ(read_file(dir / L"zero.txt"), "abc");
        EXPECT_EQ(read_file(dir / L"new dir\\zero.txt"), "abc");
        if (locked) unlock_target_directory();
        EXPECT_FALSE(target_directory_locked());
    }
}

// Writer threads: every setting makes the same tree, a file larger than all the pieces in flight
// together is written by the main thread beside them, and the full check (on the writers or the main
// thread, whichever takes the file) rewrites exactly what changed.
TEST(Extraction, EveryThreadCountWritesTheSameTreeAndRepairsTheSame) {
    std::map<std::wstring, std::string> tree;
    std::string stream;
    auto add = [&](const std::wstring &name, const std::string &content) {
        tree[name] = content;
        stream += record_bytes(name, content);
    };
    add(L"app.exe", pattern(70000, 1));
    for (int i = 0; i < 150; ++i) {
        add(L"dir" + std::to_wstring(i % 7) + L"\\sub" + std::to_wstring(i % 3) + L"\\f" + std::to_wstring(i) + L".txt",
            pattern(static_cast<size_t>(i * 97 % 5000), i));
        if (i == 75) add(L"huge.bin", pattern(6u << 20, 5));  // more than the 4 MiB the writers may hold
    }
    std::vector<unsigned char> block = block_of_stream(stream + end_mark());
    uint32_t setting = torvex_unpack_threads;
    for (uint32_t threads : {1u, 2u, 4u, 8u}) {
        SCOPED_TRACE(threads);
        torvex_unpack_threads = threads;
        scratch_directory dir;
        std::wstring target = dir / L"target";
        extract_into(target, block);
        for (const auto &[name, content] : tree) {
            ASSERT_EQ(read_file(target + L"\\" + name), content) << ::testing::PrintToString(name);
            age(target + L"\\" + name);
        }
        DeleteFileW((target + L"\\dir3\\sub1\\f10.txt").c_str());
        write_file(target + L"\\huge.bin", "short");
        write_file(target + L"\\dir0\\sub0\\f42.txt", pattern(42 * 97 % 5000, 0));
        const std::vector<std::wstring> damaged = {L"dir3\\sub1\\f10.txt", L"huge.bin", L"dir0\\sub0\\f42.txt"};
        extract_into(target, block);
        for (const auto &[name, content] : tree) {
            bool was_damaged = std::find(damaged.begin(), damaged.end(), name) != damaged.end();
            EXPECT_EQ(read_file(target + L"\\" + name), content) << ::testing::PrintToString(name);
            EXPECT_EQ(is_aged(target + L"\\" + name), !was_damaged) << ::testing::PrintToString(name);
        }
    }
    torvex_unpack_threads = setting;
}

// A foreign block that names one file several times: the last record wins, as on one thread, and
// no two writers ever interleave their content in it.
TEST(Extraction, AFileNamedTwiceEndsWithTheLastRecordWhateverTheThreads) {
    std::string stream;
    for (int i = 0; i < 6; ++i) stream += record_bytes(L"same.bin", pattern(200000 + 1000 * i, i)) + record_bytes(L"x" + std::to_wstring(i), "x");
    std::vector<unsigned char> block = block_of_stream(stream + end_mark());
    for (uint32_t threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        torvex_unpack_threads = threads;
        scratch_directory dir;
        extract_into(dir.path(), block);
        EXPECT_EQ(read_file(dir / L"same.bin"), pattern(205000, 5));
    }
    torvex_unpack_threads = unpack_threads_auto;
}

TEST(ExtractionDeathTest, OfSeveralWritersFailingTheFirstFailureDecides) {
    scratch_directory dir;
    std::string stream;
    for (int i = 0; i < 40; ++i) {
        std::wstring name = L"f" + std::to_wstring(i);
        if (i % 10 == 5) CreateDirectoryW((dir / name).c_str(), NULL);
        stream += record_bytes(name, pattern(20000, i));
    }
    std::vector<unsigned char> block = block_of_stream(stream + end_mark());
    torvex_unpack_threads = 4;
    EXPECT_EXIT(extract_into(dir.path(), block), ::testing::ExitedWithCode(2),
                "^Error, failed to open '.*\\\\f\\d?5' for writing.\n$");
    torvex_unpack_threads = unpack_threads_auto;
}

TEST(ExtractionDeathTest, ContentThatDoesNotMatchItsChecksumIsADecodeFailure) {
    scratch_directory dir;
    std::vector<unsigned char> block =
        block_of_stream(record_bytes(L"good.txt", "good") + record_bytes(L"bad.txt", "damaged", 0x12345678) + end_mark());
    EXPECT_FATAL_MESSAGE(extract_into(dir.path(), block), message_bad_payload);
}

namespace {
typedef std::vector<unsigned char> bytes;
void add(bytes &out, const std::string &more) { out.insert(out.end(), more.begin(), more.end()); }
void add_block(bytes &out, const std::string &content, bool last) {  // a raw block
    uint32_t header = (last ? 1u : 0u) | static_cast<uint32_t>(content.size()) << 3;
    out.push_back(header & 0xFF);
    out.push_back((header >> 8) & 0xFF);
    out.push_back((header >> 16) & 0xFF);
    add(out, content);
}
const unsigned char frame_start[] = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 7 << 3};
bytes with_trailer(bytes block) {
    while (block.size() % 8 != 0) block.push_back(0);
    uint64_t count = block.size();
    for (int i = 0; i < 8; ++i) block.push_back(static_cast<unsigned char>(count >> (8 * i)));
    return block;
}
}  // namespace

// A block whose stream decodes, but that is not one whole frame ending at the end mark, followed by
// its fill and count and nothing else, with the CRC-32 the build block holds: refused after the end
// mark, before the application could start (what was written stays for the next start to repair).
TEST(ExtractionDeathTest, ABlockThatIsNotWholeOrNotThisBuildsIsADecodeFailure) {
    scratch_directory dir;
    const std::string program = record_bytes(L"app.exe", "MZ program"), data = record_bytes(L"a.txt", "alpha");
    bytes sound = block_of_stream(program + data + end_mark());
    bytes magic = {'V', 'Q', 'Z'};
    bytes two_frames = magic, skippable = magic, unmarked = magic;
    two_frames.insert(two_frames.end(), frame_start, frame_start + 6);
    add_block(two_frames, program + data, true);
    two_frames.insert(two_frames.end(), frame_start, frame_start + 6);
    add_block(two_frames, end_mark(), true);
    add(skippable, std::string("\x50\x2A\x4D\x18\0\0\0\0", 8));
    skippable.insert(skippable.end(), sound.begin() + 3, sound.end() - 8);
    unmarked.insert(unmarked.end(), frame_start, frame_start + 6);
    add_block(unmarked, program + data + end_mark(), false);
    bytes trailing = sound, wrong_count = sound, after_end_mark = block_of_stream(program + end_mark() + "xy");
    trailing.insert(trailing.end(), 8, 0);
    wrong_count.back() ^= 1;
    struct { const char *what; bytes block; } cases[] = {
        {"records continued in a second frame", with_trailer(two_frames)},
        {"a skippable frame first", with_trailer(skippable)},
        {"a last block never marked", with_trailer(unmarked)},
        {"bytes after the end mark", after_end_mark},
        {"bytes after the count", trailing},
        {"a wrong count", wrong_count},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FATAL_MESSAGE(extract_into(dir.path(), c.block), message_bad_payload);
    }
    // The block whole, but another build's (a changed name byte, a launcher cut short and read as zeros).
    torvex_payload_crc = crc_of(sound) ^ 1;
    EXPECT_FATAL_MESSAGE(extract_into(dir.path(), sound, false), message_bad_payload);
    bytes zeros_for_the_rest = sound;
    std::fill(zeros_for_the_rest.begin() + 9 + program.size(), zeros_for_the_rest.end(), 0);
    torvex_payload_crc = crc_of(sound);
    EXPECT_FATAL_MESSAGE(extract_into(dir.path(), zeros_for_the_rest, false), message_bad_payload);
}

// A size no remaining input could give is damage: refused before its file is made (a file made before
// the decoding fails would stay), and a main program the system cannot start is named in one line
// before anything is written.
TEST(ExtractionDeathTest, RecordsThatCannotWorkAreRefusedBeforeAnyFileIsMade) {
    // The same folder in the test and in the process that runs the statement.
    std::wstring dir = temp_directory_without_separator() + L"\\torvex-unit-refused-early";
    std::string program = record_bytes(L"app.exe", "MZ program");
    std::string huge = record_bytes(L"huge.bin", "");
    uint64_t petabytes = 29ull << 50;
    memcpy(&huge[18], &petabytes, 8);  // "huge.bin" and its 0 unit are 18 bytes
    for (unsigned threads : {1u, 4u}) {
        torvex_unpack_threads = threads;
        remove_directory_tree(dir);
        CreateDirectoryW(dir.c_str(), NULL);
        EXPECT_FATAL_MESSAGE(extract_into(dir, block_of_stream(program + huge + end_mark())), message_bad_payload);
        EXPECT_FALSE(file_exists(dir + L"\\huge.bin"));
        EXPECT_EXIT(extract_into(dir, block_of_stream(record_bytes(L"app.exe", "MZ", 0) + end_mark())),
                    ::testing::ExitedWithCode(2),
                    "^Error, couldn't launch child: the payload's record of '.*\\\\app.exe' carries no checksum, so it "
                    "is never unpacked.\n$");
        std::wstring deep = std::wstring(200, L'd') + L"\\" + std::wstring(100, L'm');
        EXPECT_EXIT(extract_into(dir, block_of_stream(record_bytes(deep, "MZ") + end_mark())), ::testing::ExitedWithCode(2),
                    "^Error, couldn't launch child: '.*' is \\d+ characters long, and Windows starts no program past 259.\n$");
        EXPECT_FALSE(directory_exists(dir + L"\\" + std::wstring(200, L'd')));
    }
    torvex_unpack_threads = unpack_threads_auto;
    remove_directory_tree(dir);
}

// Two records of one file in other letter cases (a block no packer of ours writes): the writers take
// it in the stream's order, never two at once, so the file is the last record's, whole.
TEST(Extraction, OneFileNamedTwiceInOtherCasesIsWrittenInTheStreamsOrder) {
    std::string first = pattern(300000, 1), last = pattern(200000, 2);
    std::vector<unsigned char> block = block_of_stream(record_bytes(L"app.exe", first) + record_bytes(L"x.txt", "x") +
                                                       record_bytes(L"APP.EXE", last) + end_mark());
    for (int round = 0; round < 6; ++round) {
        scratch_directory dir;
        torvex_unpack_threads = 4;
        extract_into(dir.path(), block);
        EXPECT_EQ(read_file(dir / L"app.exe"), last) << round;
    }
    torvex_unpack_threads = unpack_threads_auto;
}

TEST(ExtractionDeathTest, EntryWhosePathIsADirectoryFailsToOpen) {
    scratch_directory dir;
    CreateDirectoryW((dir / L"taken").c_str(), NULL);
    std::vector<unsigned char> block = block_of_stream(record_bytes(L"taken", "content") + end_mark());
    EXPECT_EXIT(extract_into(dir.path(), block), ::testing::ExitedWithCode(2),
                "^Error, failed to open '.*taken' for writing.\n$");
}

TEST(ExtractionDeathTest, OpenFailureShowsANonEnglishPathWholeAsUtf8) {
    scratch_directory dir;
    const std::wstring name = L"\u65e5\u672c\u8a9e\u00fc \U0001F600";
    CreateDirectoryW((dir / name).c_str(), NULL);
    std::vector<unsigned char> block = block_of_stream(record_bytes(name, "content") + end_mark());
    // The directory part is ASCII; the name is the CJK, accented and non-BMP text in UTF-8.
    EXPECT_EXIT(extract_into(dir.path(), block), ::testing::ExitedWithCode(2),
                "^Error, failed to open '.*\\\\\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xC3\xBC \xF0\x9F\x98\x80' for writing.\n$");
}

TEST(ExtractionDeathTest, NamesThatWouldLeaveTheTargetOrThatWindowsCannotHoldAreRefused) {
    scratch_directory dir;
    std::wstring target = dir / L"target";
    const std::wstring names[] = {L"..\\escaped.txt", L"a\\..\\..\\escaped.txt", L"\\escaped.txt",
                                  L"C:\\escaped.txt", L"a\\\\b.txt", L"file.txt:stream", L".", L"a/../../escaped.txt", L"...\\escaped.txt",
                                  L"bad|name", L"ctl\x01.txt", L"lone\xD800.txt", L"lone\xDC00x.txt"};
    for (const std::wstring &name : names) {
        std::vector<unsigned char> block = block_of_stream(record_bytes(name, "outside") + end_mark());
        SCOPED_TRACE(::testing::PrintToString(name));
        EXPECT_FATAL_MESSAGE(extract_into(target, block), message_bad_payload);
    }
    EXPECT_FALSE(file_exists(dir / L"escaped.txt"));
    // Dots inside names are fine, and so are characters beyond the basic plane.
    extract_into(target, block_of_stream(record_bytes(L"...x\\a..b \U0001F600.txt", "fine") + end_mark()));
    EXPECT_EQ(read_file(target + L"\\...x\\a..b \U0001F600.txt"), "fine");
}

TEST(ExtractionDeathTest, NameLongerThanItsBufferIsADecodeFailure) {
    scratch_directory dir;
    std::vector<unsigned char> fits = block_of_stream(record_bytes(std::wstring(200, L'n'), "ok") + end_mark());
    extract_into(dir.path(), fits);
    EXPECT_EQ(read_file(dir / std::wstring(200, L'n')), "ok");
    std::vector<unsigned char> block = block_of_stream(record_bytes(std::wstring(1024, L'n'), "x") + end_mark());
    EXPECT_FATAL_MESSAGE(extract_into(dir.path(), block), message_bad_payload);
}

TEST(Directories, ClimbCreatesEveryMissingAncestorButNotThePathItself) {
    scratch_directory dir;
    std::wstring file = dir / L"a\\b\\c\\file.txt";
    create_parent_directories(file.c_str());
    EXPECT_TRUE(directory_exists(dir / L"a\\b\\c"));
    EXPECT_FALSE(file_exists(file) || directory_exists(file));

    copy_wide(target_path, path_capacity, (dir / L"x\\y\\entry.bin").c_str());
    create_containing_directories();
    EXPECT_TRUE(directory_exists(dir / L"x\\y"));
    EXPECT_FALSE(directory_exists(dir / L"x\\y\\entry.bin"));
}

TEST(Directories, EnsureCases) {
    scratch_directory dir;
    write_file(dir / L"a file", "x");
    EXPECT_TRUE(ensure_directory(L"C:"));                        // a bare drive: no call at all
    EXPECT_TRUE(ensure_directory((dir / L"new").c_str()));
    EXPECT_TRUE(directory_exists(dir / L"new"));
    EXPECT_TRUE(ensure_directory((dir / L"new").c_str()));       // now known
    EXPECT_FALSE(ensure_directory((dir / L"no\\parent").c_str()));
    EXPECT_TRUE(ensure_directory((dir / L"a file").c_str()));    // "already exists", whatever holds the name
    create_parent_directories(L"\\rooted-only");                 // no parent to create
    EXPECT_FALSE(directory_exists(L"\\rooted-only"));
}

TEST(Directories, RegistryLimitKeepsWorkingWithoutRemembering) {
    scratch_directory dir;
    for (int i = 0; i < 1100; ++i) {
        std::wstring path = dir / (L"d" + std::to_wstring(i));
        ASSERT_TRUE(ensure_directory(path.c_str())) << i;
        ASSERT_TRUE(directory_exists(path)) << i;
    }
    std::wstring late = dir / L"late\\nested";
    create_parent_directories((late + L"\\f").c_str());
    EXPECT_TRUE(directory_exists(late));
}

TEST(Directories, VeryDeepClimbDoesNotExhaustTheStack) {
    // Two thousand missing levels on a drive that does not exist: every creation fails at once, so the
    // climb goes all the way up and back down. One 4096-unit copy per level would need 16 MiB of stack.
    std::wstring deep = L"Q:";
    while (deep.size() < 4000) deep += L"\\d";
    deep += L"\\file.txt";
    ASSERT_LT(deep.size(), 4096u);
    create_parent_directories(deep.c_str());
    // And the registry and buffers are fine afterwards.
    scratch_directory dir;
    create_parent_directories((dir / L"after\\the\\deep\\climb.txt").c_str());
    EXPECT_TRUE(directory_exists(dir / L"after\\the\\deep"));
}

TEST(DirectoriesDeathTest, ClimbWithMoreCutsThanItCanRecordEndsAbnormally) {
    // A "\\?\" template is left as written by full-path resolution, so runs of backslashes reach the
    // climb: each one is a cut. On a drive that does not exist nothing stops the climb early.
    std::wstring path = L"\\\\?\\Q:" + std::wstring(3000, L'\\') + L"d\\file.txt";
    ASSERT_LT(path.size(), 4096u);
    EXPECT_EXIT(create_parent_directories(path.c_str()), abnormal_end_code(), "^$");
}

namespace {
// The short (8.3) name the system gives a file of this name (Wine's, here): asked of a file made
// for the purpose in a folder of its own, since the name depends on the long name alone.
std::wstring short_name_of(const std::wstring &long_name) {
    scratch_directory probe;
    write_file(probe / long_name, "x");
    wchar_t short_path[MAX_PATH];
    DWORD length = GetShortPathNameW((probe / long_name).c_str(), short_path, MAX_PATH);
    std::wstring path(short_path, length);
    return path.substr(path.find_last_of(L'\\') + 1);
}
}  // namespace

// A record named as another file's alias (its short name, another hard link of it) would write into
// that file: the start is refused, naming the record's path, whatever the threads, before the other file
// is emptied where it was there already. A name in another letter case than the file on disk is the
// same name.
TEST(ExtractionDeathTest, ARecordThatOpensAnotherNamesFileIsRefused) {
    const std::wstring long_name = L"verylongfilename.dat", alias = short_name_of(long_name);
    ASSERT_NE(alias, long_name);
    ASSERT_NE(alias.find(L'~'), std::wstring::npos) << ::testing::PrintToString(alias);
    const std::string first = record_bytes(L"app.exe", "MZ");
    // The same folder in the test and in the process that runs the statement, made afresh each time.
    const std::wstring dir = temp_directory_without_separator() + L"\\torvex-unit-alias";
    auto fresh = [&] {
        remove_directory_tree(dir);
        CreateDirectoryW(dir.c_str(), NULL);
    };
    const std::wstring long_path = dir + L"\\" + long_name;
    // The record's own path is named: the file it opened has another name.
    const std::string refused = "^Error, failed to open '.*' for writing. It is another file's name there \\(a short name, a "
                                "link or a second name of it\\).\n$";
    for (uint32_t threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        torvex_unpack_threads = threads;
        // Both in the block: the alias comes after the file it names.
        fresh();
        std::vector<unsigned char> both =
            block_of_stream(first + record_bytes(long_name, "long") + record_bytes(alias, "alias") + end_mark());
        EXPECT_EXIT(extract_into(dir, both), ::testing::ExitedWithCode(2), refused);
        EXPECT_TRUE(file_exists(long_path));
        EXPECT_NE(read_file(long_path), "alias");
        // The application's own file, named by its alias: refused before it is opened for writing.
        fresh();
        write_file(long_path, "the application's data");
        EXPECT_EXIT(extract_into(dir, block_of_stream(first + record_bytes(alias, "alias") + end_mark())),
                    ::testing::ExitedWithCode(2), refused);
        EXPECT_EQ(read_file(long_path), "the application's data");
        // Over a cache where the long file is current: it is skipped, and its alias is still refused.
        fresh();
        extract_into(dir, block_of_stream(first + record_bytes(long_name, "long") + end_mark()));
        EXPECT_EXIT(extract_into(dir, both), ::testing::ExitedWithCode(2), refused);
        EXPECT_EQ(read_file(long_path), "long");
        // Two hard links of one file: the second record opens the file the first one wrote.
        fresh();
        write_file(dir + L"\\x.txt", "old");
        ASSERT_TRUE(CreateHardLinkW((dir + L"\\y.txt").c_str(), (dir + L"\\x.txt").c_str(), NULL));
        EXPECT_EXIT(
            extract_into(dir, block_of_stream(first + record_bytes(L"x.txt", "1") + record_bytes(L"y.txt", "2") + end_mark())),
            ::testing::ExitedWithCode(2), refused);
        EXPECT_EQ(read_file(dir + L"\\x.txt"), "1");
        // The file on disk in other letter cases, in a folder too: its record rewrites it.
        fresh();
        CreateDirectoryW((dir + L"\\Lib").c_str(), NULL);
        write_file(dir + L"\\Lib\\Data.TXT", "old");
        extract_into(dir, block_of_stream(first + record_bytes(L"lib\\data.txt", "new") + end_mark()));
        EXPECT_EQ(read_file(dir + L"\\Lib\\Data.TXT"), "new");
    }
    torvex_unpack_threads = unpack_threads_auto;
    remove_directory_tree(dir);
}
