// What torvex reads from files someone else made: the search for a block in any file, the check of a
// block as the launcher unpacks it (verify, build --payload-block), what verify says it checked, the
// decoder's formats, and files that are not files. The blocks are made by hand here, byte by byte, so
// that every kind of damage can be written.
#include "build.h"
#include "build_block.h"
#include "errors.h"
#include "files.h"
#include "payload_format.h"
#include "pe_image.h"
#include "test_helpers.h"
#include "../shared/block_builder.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_isFrame
#include <zstd.h>
#include <zlib.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace torvex;

namespace {
using bytes = block_builder::bytes;

using block_builder::append;
using block_builder::append_le;
using block_builder::block_around;
using block_builder::end_mark;
using block_builder::raw_frame;
using block_builder::record_bytes;
using block_builder::stream_of;

// A frame from the library, with its content checksum.
bytes compressed_frame(const bytes &stream) {
    ZSTD_CCtx *c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
    bytes out(ZSTD_compressBound(stream.size()));
    std::size_t n = ZSTD_compress2(c, out.data(), out.size(), stream.data(), stream.size());
    ZSTD_freeCCtx(c);
    out.resize(n);
    return out;
}

// The same stream in zstd's v0.7 frame format: raw blocks with their size big-endian, an end block.
bytes v07_frame(const bytes &stream) {
    bytes out = {0x27, 0xB5, 0x2F, 0xFD, 0x00, (17 - 10) << 3};
    out.push_back(static_cast<unsigned char>(0x40 | (stream.size() >> 16)));
    out.push_back(static_cast<unsigned char>(stream.size() >> 8));
    out.push_back(static_cast<unsigned char>(stream.size()));
    append(out, stream);
    append(out, {0xC0, 0, 0});
    return out;
}

const bytes program = [] {
    bytes out = record_bytes(u"app.exe", std::string("MZ") + std::string(300, 'p'));
    return out;
}();

bytes good_block() { return block_around(raw_frame(stream_of({program, record_bytes(u"lib\\a.txt", "alpha")}))); }

// Candidates that walk one long chain of empty blocks and never find a count: each is the magic, a
// frame header and a raw block that leaps over the other candidates to the chain. With a `lead` byte
// first, the file is not a block of its own from its start.
bytes shared_chain(std::size_t candidates, std::size_t chain_blocks, bool lead = false) {
    bytes out;
    if (lead) out.push_back('x');
    std::size_t chain = out.size() + 12 * candidates;
    for (std::size_t i = 0; i < candidates; ++i) {
        append(out, {'V', 'Q', 'Z', 0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x00});
        append_le(out, (chain - (out.size() + 3)) << 3, 3);
    }
    for (std::size_t i = 0; i < chain_blocks; ++i) append(out, {0, 0, 0});
    append(out, {1, 0, 0});
    return out;
}

std::span<const unsigned char> span_of(const bytes &b) { return {b.data(), b.size()}; }

std::ptrdiff_t offset_in(const bytes &file, std::span<const unsigned char> part) { return part.data() - file.data(); }
}  // namespace

TEST(BlockSearch, FindsTheFirstWholeBlockWhateverLiesAroundIt) {
    bytes block = good_block();
    bytes checked = block_around(compressed_frame(stream_of({program})));
    struct search_case {
        const char *what;
        bytes file;
        std::ptrdiff_t offset;  // of the block found; -1: none
        std::size_t size;
    };
    std::vector<search_case> cases;
    cases.push_back({"a block of its own", block, 0, block.size()});
    bytes inside(37, 'x');
    append(inside, block);
    append(inside, bytes(11, 'y'));
    cases.push_back({"inside another file", inside, 37, block.size()});
    // The frame's own content checksum (4 bytes after its last block) is part of it.
    bytes after_checksum(5, 'z');
    append(after_checksum, checked);
    cases.push_back({"a frame with a content checksum", after_checksum, 5, checked.size()});
    // Decoys that all walk one chain, then the block: the decoys' walks end, without a count, where
    // the block starts; the block is found.
    // (A file that starts with the magic is a block of its own, so these start with another byte.)
    bytes decoys = shared_chain(50, 2000, true);
    std::ptrdiff_t decoys_size = static_cast<std::ptrdiff_t>(decoys.size());
    append(decoys, block);
    cases.push_back({"after decoys sharing a chain", decoys, decoys_size, block.size()});
    // Two starts whose frames meet in one chain: only the second is followed by its right count.
    bytes meeting = {'x', 'V', 'Q', 'Z', 0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x00};
    append_le(meeting, 9 << 3, 3);  // leaps over the second start's magic and header
    std::size_t second = meeting.size();
    append(meeting, {'V', 'Q', 'Z', 0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x00});
    for (int i = 0; i < 100; ++i) append(meeting, {0, 0, 0});
    append(meeting, {1, 0, 0});
    std::size_t after = meeting.size() - second;
    meeting.resize(meeting.size() + fill_after(after), 0);
    append_le(meeting, meeting.size() - second, 8);
    cases.push_back({"two frames meeting in one chain", meeting, static_cast<std::ptrdiff_t>(second), meeting.size() - second});
    bytes noise(200000);
    std::uint32_t state = 7;
    for (unsigned char &b : noise) b = static_cast<unsigned char>((state = state * 1103515245u + 12345u) >> 16);
    cases.push_back({"random bytes", noise, -1, 0});
    cases.push_back({"decoys alone", shared_chain(300, 3000, true), -1, 0});
    for (const search_case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.offset < 0) {
            std::string message;
            EXPECT_EQ(failure_code([&] { locate_block(span_of(c.file)); }, &message), exit_bad_input);
            EXPECT_EQ(message, "no payload block found in the file");
            continue;
        }
        std::span<const unsigned char> found = locate_block(span_of(c.file));
        EXPECT_EQ(offset_in(c.file, found), c.offset);
        EXPECT_EQ(found.size(), c.size);
    }
}

TEST(BlockSearch, ManyPlacesThatLookLikeBlocksAreSearchedAsFarAsTheLimitAndSaidSo) {
    // 70,000 candidates, then a block: past the limit the search stops, and the message says how far
    // it looked. (The time this takes against reading the file is a row of bench/run.sh.)
    bytes file = shared_chain(70000, 10, true);
    append(file, good_block());
    std::string message;
    EXPECT_EQ(failure_code([&] { locate_block(span_of(file)); }, &message), exit_bad_input);
    EXPECT_EQ(message, "no payload block found in the first 65536 places of the file that look like the start of one");
}

TEST(BlockSearch, AFileThatStartsAsABlockIsOneAndItsFaultIsNamed) {
    bytes wrong_count = good_block();
    wrong_count.back() = 0x7F;
    EXPECT_EQ(locate_block(span_of(wrong_count)).size(), wrong_count.size());
    EXPECT_EQ(verify_block(span_of(wrong_count)).problem, "the fill or the count after the frame is wrong");
    bytes cut = good_block();
    cut.resize(cut.size() - 20);
    std::string message;
    EXPECT_EQ(failure_code([&] { locate_block(span_of(cut)); }, &message), exit_bad_input);
    EXPECT_EQ(message, "the block holds no complete zstd frame");
}

TEST(Decoder, TheOldFrameFormatsAreNotDecodedAsTheLauncherDoesNot) {
    bytes stream = stream_of({program});
    bytes frame = v07_frame(stream);
    // The library torvex links is the launcher's: built without the formats before v0.8.
    EXPECT_EQ(ZSTD_isFrame(frame.data(), frame.size()), 0u);
    bytes out(stream.size() + 100);
    EXPECT_TRUE(ZSTD_isError(ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size())));
    bytes block = block_around(frame);
    std::string message;
    EXPECT_EQ(failure_code([&] { verify_block(span_of(block)); }, &message), exit_bad_input);
    EXPECT_EQ(message, "the block's frame is in an old zstd format (before v0.8), which the launcher does not decode");
    EXPECT_EQ(failure_code([&] { locate_block(span_of(block)); }, &message), exit_bad_input);
    EXPECT_EQ(failure_code([&] { check_payload_block({}, span_of(block)); }, &message), exit_bad_input);
    EXPECT_NE(message.find("old zstd format"), std::string::npos) << message;
}

TEST(GivenBlock, RefusedWithTheReasonTheLauncherWouldFailOn) {
    bytes stream = stream_of({program, record_bytes(u"lib\\a.txt", "alpha")});
    bytes corrupt = block_around(raw_frame(stream));
    corrupt[3 + 6] |= 0x06;  // the first block's type: reserved
    bytes data_after_end = stream;
    append(data_after_end, {'x', 'y'});
    std::u16string long_name(1024, u'n');
    struct refusal {
        const char *what;
        bytes block;
        const char *reason;
    };
    std::vector<refusal> cases = {
        {"an undecodable frame", corrupt, "the block holds no complete zstd frame"},
        {"a stream that ends early", block_around(raw_frame(stream_of({program}, false))),
         "cannot work in a launcher: after 1 whole records: the record stream ends early"},
        {"a record cut short", block_around(raw_frame(bytes(program.begin(), program.end() - 10))),
         "cannot work in a launcher: after 0 whole records: the record stream ends early"},
        {"a wrong checksum", block_around(raw_frame(stream_of({program, record_bytes(u"b.txt", "beta", 0x1234u)}))),
         "cannot work in a launcher: record 2 'b.txt': stored 00001234, content gives"},
        {"a wrong count", [] {
             bytes b = good_block();
             b[b.size() - 8] ^= 8;
             return b;
         }(),
         "cannot work in a launcher: the fill or the count after the frame is wrong"},
        {"a window larger than the launcher's", block_around(raw_frame(stream, 28)),
         "cannot work in a launcher: after 0 whole records: the frame needs a window of 256.0 MiB, more than the 128.0 MiB "
         "the launcher decodes with"},
        {"a name the launcher refuses", block_around(raw_frame(stream_of({program, record_bytes(u"..\\evil.txt", "x")}))),
         "cannot work in a launcher: record 2 '..\\evil.txt': a name the launcher refuses"},
        {"a name longer than the launcher's", block_around(raw_frame(stream_of({program, record_bytes(long_name, "x")}))),
         "a name of 1024 UTF-16 units, more than the launcher's 1023"},
        {"data after the end mark", block_around(raw_frame(data_after_end)),
         "cannot work in a launcher: the frame holds 2 more bytes after the end mark of its records"},
        {"a frame whose content checksum is wrong", [&] {
             bytes frame = compressed_frame(stream);
             frame.back() ^= 0xFF;
             return block_around(frame);
         }(),
         "the frame cannot be decoded: Restored data doesn't match checksum"},
        {"a name the build keeps for itself",
         block_around(raw_frame(stream_of({program, record_bytes(u".TORVEX-onefile-check", "mine")}))),
         "the application has a file named .torvex-onefile-check, which --check quick keeps for itself"},
        {"the journal's name, which every build keeps",
         block_around(raw_frame(stream_of({program, record_bytes(u".torvex-onefile-JOURNAL", "mine")}))),
         "the application has a file named .torvex-onefile-journal, which every launcher keeps for itself"},
    };
    build_options options;
    options.payload_block = "given.bin";
    options.quick_check = true;
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.what);
        std::string message;
        EXPECT_EQ(failure_code([&] { check_payload_block(options, span_of(c.block)); }, &message), exit_bad_input);
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        EXPECT_EQ(message.rfind("the payload block 'given.bin'", 0), 0u) << message;
        // verify finds the same: a bad block, or none at all (a name is only taken by the build's options).
        std::string what = c.what;
        if (what == "an undecodable frame") {
            EXPECT_EQ(failure_code([&] { verify_block(span_of(c.block)); }), exit_bad_input);
        } else {
            bool kept_name = what == "a name the build keeps for itself" || what == "the journal's name, which every build keeps";
            EXPECT_EQ(verify_block(span_of(c.block)).problem.has_value(), !kept_name);
        }
    }
    // Paths: the template's own text and the block's longest name must fit the launcher's.
    options.quick_check = false;
    options.target_template = "C:\\" + std::string(3500, 't');
    std::u16string part(199, u'd');
    bytes deep = block_around(raw_frame(stream_of({program, record_bytes(std::u16string(part).append(1, u'\\').append(part).append(1, u'\\').append(part), "x")})));
    std::string message;
    EXPECT_EQ(failure_code([&] { check_payload_block(options, span_of(deep)); }, &message), exit_usage);
    EXPECT_NE(message.find("longer than the launcher's 4095 units"), std::string::npos) << message;
    options.target_template = "{CACHE_DIR}\\x";
    EXPECT_EQ(failure_code([&] { check_payload_block(options, span_of(deep)); }), exit_ok);
}

// The 27 units of the Basic Multilingual Plane that the C library's upper-case table changes and the
// system's leaves as they are (µ, dotless ı, long ſ, final ς, the title-case digraphs, Greek symbol
// forms, old Cyrillic forms), with the C library's capital of each.
const char16_t system_keeps_apart[][2] = {
    {0x00B5, 0x039C}, {0x0131, 0x0049}, {0x017F, 0x0053}, {0x01C5, 0x01C4}, {0x01C8, 0x01C7}, {0x01CB, 0x01CA},
    {0x01F2, 0x01F1}, {0x0345, 0x0399}, {0x03C2, 0x03A3}, {0x03D0, 0x0392}, {0x03D1, 0x0398}, {0x03D5, 0x03A6},
    {0x03D6, 0x03A0}, {0x03F0, 0x039A}, {0x03F1, 0x03A1}, {0x03F5, 0x0395}, {0x1C80, 0x0412}, {0x1C81, 0x0414},
    {0x1C82, 0x041E}, {0x1C83, 0x0421}, {0x1C84, 0x0422}, {0x1C85, 0x0422}, {0x1C86, 0x042A}, {0x1C87, 0x0462},
    {0x1C88, 0xA64A}, {0x1E9B, 0x1E60}, {0x1FBE, 0x0399},
};

TEST(GivenBlock, SoundBlocksPassAndVerifySaysWhatItChecked) {
    struct sound {
        const char *what;
        bytes block;
        std::size_t records, checked;
        const char *summary;
    };
    std::vector<sound> cases = {
        {"raw frame", good_block(), 2, 2, "ok: 2 records, every checksum matches"},
        {"content checksum of the frame", block_around(compressed_frame(stream_of({program}))), 1, 1,
         "ok: 1 record, every checksum matches"},
        {"no checksums after the main program's", block_around(raw_frame(stream_of({program, record_bytes(u"b", "2", 0u),
                                                           record_bytes(u"c", "", 0u)}))),
         3, 1, "ok: 3 records, 1 checked and every checksum matches; 2 carry no checksum"},
        {"some checksums", block_around(raw_frame(stream_of({program, record_bytes(u"b", "2", 0u)}))), 2, 1,
         "ok: 2 records, 1 checked and every checksum matches; 1 carries no checksum"},
        // What only looks like a short name: no long name beside it, or in another folder; a '~' last
        // in its stem; a long name that is 8.3 itself gets no short name.
        {"names with '~' no short name can be", block_around(raw_frame(stream_of({program, record_bytes(u"VERYLO~1.DAT", "1"),
                                                           record_bytes(u"sub\\verylongfilename.dat", "2"), record_bytes(u"sub\\a~.txt", "3"),
                                                           record_bytes(u"sub\\README~.TXT", "4"), record_bytes(u"readme.txt", "5")}))),
         6, 6, "ok: 6 records, every checksum matches"},
    };
    // Letters the C library upper-cases and the system does not: each is a file of its own beside
    // the capital the C library would make of it.
    for (const auto &pair : system_keeps_apart) {
        std::u16string apart = {u'f', pair[0], u'.', u't', u'x', u't'}, capital = {u'f', pair[1], u'.', u't', u'x', u't'};
        cases.push_back({"a letter the system does not upper-case", block_around(raw_frame(stream_of({program,
                         record_bytes(apart, "1"), record_bytes(capital, "2")}))), 3, 3, "ok: 3 records, every checksum matches"});
    }
    for (const sound &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(failure_code([&] { check_payload_block({}, span_of(c.block)); }), exit_ok);
        verify_result result = verify_block(span_of(c.block));
        EXPECT_FALSE(result.problem) << *result.problem;
        EXPECT_EQ(result.records, c.records);
        EXPECT_EQ(result.checked, c.checked);
        EXPECT_EQ(verified_summary(result), c.summary);
    }
}

// A frame header of our own: the descriptor byte, then a window byte unless single-segment, then a
// 4-byte content size.
bytes frame_header(bool single_segment, int window_log, std::uint32_t content_size) {
    bytes out = {0x28, 0xB5, 0x2F, 0xFD, static_cast<unsigned char>(0x80 | (single_segment ? 0x20 : 0))};
    if (!single_segment) out.push_back(static_cast<unsigned char>((window_log - 10) << 3));
    append_le(out, content_size, 4);
    return out;
}
void raw_block(bytes &out, const bytes &content, bool last) {
    append_le(out, (content.size() << 3) | (last ? 1 : 0), 3);
    append(out, content);
}
void zero_blocks(bytes &out, std::uint64_t count) {  // RLE blocks of 128 KiB of zeros
    for (std::uint64_t i = 0; i < count; ++i) {
        append_le(out, (std::uint64_t{0x20000} << 3) | 2, 3);
        out.push_back(0);
    }
}
// A stream of the program and one record of `zeros` zero bytes, as a frame of its header, a raw block
// with both record heads, RLE blocks and the end mark; `extra_zeros` more before the end mark.
bytes frame_with_zeros(const bytes &header, std::uint64_t zeros) {
    bytes out = header;
    bytes head = program;
    bytes big = record_bytes(u"big.bin", "", 0u);
    std::memcpy(big.data() + 16, &zeros, 8);  // "big.bin" and its 0 unit are 16 bytes
    append(head, big);
    raw_block(out, head, false);
    zero_blocks(out, zeros / 0x20000);
    bytes tail(zeros % 0x20000, 0);
    append(tail, end_mark);
    raw_block(out, tail, true);
    return out;
}

// The rules the launcher applies, in the one place both follow (format/onefile_format.h), seen from
// torvex: every block below is refused by verify and by the checked build, and the launcher refuses
// it too (its tests under Wine and the e2e property test run the same kinds).
TEST(OneRule, BlocksTheLauncherRefusesAreRefusedHereNamingWhy) {
    auto with = [](std::initializer_list<bytes> records) { return block_around(raw_frame(stream_of(records))); };
    bytes two_frames = raw_frame(stream_of({program}, false));
    append(two_frames, raw_frame(end_mark));
    bytes skippable = {0x50, 0x2A, 0x4D, 0x18, 0, 0, 0, 0};
    append(skippable, raw_frame(stream_of({program})));
    bytes unmarked = {0x28, 0xB5, 0x2F, 0xFD, 0x00, (17 - 10) << 3};
    raw_block(unmarked, stream_of({program}), false);
    bytes trailing = good_block();
    append(trailing, {0, 0, 0, 0, 0, 0, 0, 0});
    bytes huge_size = program;
    append(huge_size, record_bytes(u"b.bin", "", 0u));
    std::uint64_t petabytes = 29ull << 50;
    std::memcpy(huge_size.data() + huge_size.size() - 12, &petabytes, 8);
    bytes many;  // more empty records than a launcher unpacks, all with names of their own
    append(many, program);
    for (std::uint32_t i = 0; i <= payload_records_max; ++i) {
        std::u16string name = {u'e', static_cast<char16_t>(0x4E00 + (i >> 10)), static_cast<char16_t>(0x4E00 + (i & 1023))};
        append(many, record_bytes(name, "", 0u));
    }
    std::u16string long_part(256, u'p');
    struct refusal {
        const char *what;
        bytes block;
        const char *reason;
    };
    std::vector<refusal> cases = {
        {"one file twice, by letter case", with({program, record_bytes(u"APP.EXE", "x")}), "names the file of record 1 again"},
        {"one file twice, by its text", with({program, record_bytes(u"a.txt", "1"), record_bytes(u"a.txt", "2")}),
         "record 3 'a.txt': names the file of record 2 again"},
        {"one file twice, by a letter outside ASCII", with({program, record_bytes(u"\u00e9.txt", "1"), record_bytes(u"\u00c9.TXT", "2")}),
         "names the file of record 2 again"},
        {"a trailing dot", with({program, record_bytes(u"t.txt.", "x")}), "has a trailing dot or space"},
        {"a trailing space in a folder", with({program, record_bytes(u"d \\f.txt", "x")}), "the part 'd ' has a trailing dot or space"},
        {"a part of dots and a space", with({program, record_bytes(u"x\\. .", "x")}), "a name the launcher refuses"},
        {"a forward slash", with({program, record_bytes(u"d/e.txt", "x")}), "a '/', which Windows reserves"},
        {"a device with an extension", with({program, record_bytes(u"sub\\nul.txt", "x")}), "a reserved device name"},
        {"a device", with({program, record_bytes(u"aux.log", "x")}), "a reserved device name"},
        {"a device as a folder", with({program, record_bytes(u"COM1\\x.txt", "x")}), "a reserved device name"},
        {"a device in superscript", with({program, record_bytes(u"lpt\u00b2", "x")}), "a reserved device name"},
        {"a part past 255 units", with({program, record_bytes(long_part, "x")}), "256 UTF-16 units"},
        // Short (8.3) names: Wine's shape and Windows' for a long name before them, in either order, a
        // folder's, and a name that could be one whatever follows its '~'.
        {"Wine's short name of an earlier file", with({program, record_bytes(u"verylongfilename.dat", "1"), record_bytes(u"VERY~VR4.DAT", "2")}),
         "record 3 'VERY~VR4.DAT': the part 'VERY~VR4.DAT' could be the short (8.3) name Windows gives 'verylongfilename.dat' of record 2"},
        {"Windows' short name of an earlier file", with({program, record_bytes(u"verylongfilename.dat", "1"), record_bytes(u"verylo~1.dat", "2")}),
         "could be the short (8.3) name Windows gives 'verylongfilename.dat' of record 2"},
        {"a short name before its long name", with({program, record_bytes(u"lib\\VERYLO~1.DAT", "1"), record_bytes(u"lib\\verylongfilename.dat", "2")}),
         "record 3 'lib\\verylongfilename.dat': the part 'VERYLO~1.DAT' of record 2 could be the short (8.3) name Windows gives 'verylongfilename.dat'"},
        {"a folder's short name", with({program, record_bytes(u"Program Files\\a.txt", "1"), record_bytes(u"PROGRA~1\\b.txt", "2")}),
         "could be the short (8.3) name Windows gives 'Program Files' of record 2"},
        {"a hashed short name beside any long one", with({program, record_bytes(u"a.longer", "1"), record_bytes(u"VE3F2A~1", "2")}),
         "could be the short (8.3) name Windows gives 'a.longer'"},
        {"a file, then a folder of its name", with({program, record_bytes(u"a", "1"), record_bytes(u"A\\b", "2")}),
         "a folder where record 2 is a file"},
        {"a folder, then a file of its name", with({program, record_bytes(u"a\\b\\c", "1"), record_bytes(u"a\\B", "2")}),
         "a file where record 2 has a folder of that name"},
        {"a main program without a checksum", with({record_bytes(u"app.exe", "MZ", 0u)}), "the main program's record carries no checksum"},
        {"a main program no target can start", with({record_bytes(std::u16string(200, u'm').append(u"\\").append(54, u'm'), "MZ")}),
         "its path passes the 259 Windows starts a program from"},
        {"no records", block_around(raw_frame(end_mark)), "the stream holds no records"},
        {"a size no input could give", block_around(raw_frame(stream_of({huge_size}, true))), "claims 32651097298436096 bytes"},
        {"more records than a launcher unpacks", block_around(compressed_frame(stream_of({many}))), "more than 1048576 records"},
        {"records continued in a second frame", block_around(two_frames), "the record stream ends early"},
        {"a skippable frame first", block_around(skippable), "the record stream ends early"},
        {"a last block never marked", block_around(unmarked), "holds no complete zstd frame"},
        {"bytes after the count", trailing, "the fill or the count after the frame is wrong"},
        {"a single-segment frame one byte past the decoder's window",
         block_around(frame_with_zeros(frame_header(true, 0, (1u << 27) + 2), (1u << 27) + 2 - program.size() - 30)),
         "the frame needs a window of 128.0 MiB (134217730 bytes), more than the 128.0 MiB the launcher decodes with"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.what);
        std::string message;
        build_options options;
        options.payload_block = "given.bin";
        EXPECT_EQ(failure_code([&] { check_payload_block(options, span_of(c.block)); }, &message), exit_bad_input);
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    }
}

// What the launcher decodes, torvex calls sound: the decoder decides the window the same way on both
// sides (a frame that fits the decoding buffer is decoded in one pass, whatever window it declares).
TEST(OneRule, FramesTheLauncherDecodesAreSoundHere) {
    bytes stream = stream_of({program, record_bytes(u"lib\\a.txt", "alpha")});
    bytes declared = frame_header(false, 31, static_cast<std::uint32_t>(stream.size()));
    raw_block(declared, stream, true);
    struct sound {
        const char *what;
        bytes block;
    };
    std::vector<sound> cases = {
        {"a 2^31 window declared for content under 128 KiB", block_around(declared)},
        {"a single-segment frame of exactly 2^27+1 bytes",
         block_around(frame_with_zeros(frame_header(true, 0, (1u << 27) + 1), (1u << 27) + 1 - program.size() - 30))},
        {"names that differ in more than letter case", block_around(raw_frame(stream_of(
             {program, record_bytes(u"a.txt", "1"), record_bytes(u"a.txt2", "2"), record_bytes(u"a.tx", "3"),
              record_bytes(u"b\\a.txt", "4"), record_bytes(u"\u00df", "5"), record_bytes(u"dir\u007f", "6")})))},
    };
    for (const sound &c : cases) {
        SCOPED_TRACE(c.what);
        verify_result result = verify_block(span_of(c.block));
        EXPECT_FALSE(result.problem) << *result.problem;
        EXPECT_EQ(failure_code([&] { check_payload_block({}, span_of(c.block)); }), exit_ok);
    }
}

TEST(GivenBlock, ProgressIsReportedAndMayStopTheDecoding) {
    bytes stream = stream_of({program, record_bytes(u"big.bin", std::string(3 << 20, 'b'))});
    bytes block = block_around(raw_frame(stream));
    std::vector<decode_progress> seen;
    verify_result result = verify_block(span_of(block), [&](const decode_progress &p) { seen.push_back(p); });
    EXPECT_FALSE(result.problem);
    ASSERT_GT(seen.size(), 3u);
    EXPECT_EQ(seen.back().produced, stream.size());
    EXPECT_EQ(seen.back().consumed, seen.back().frame_size);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].produced, seen[i - 1].produced);
    struct enough {};
    EXPECT_THROW(verify_block(span_of(block), [](const decode_progress &p) {
                     if (p.produced > (1 << 20)) throw enough{};
                 }),
                 enough);
}

TEST(Launcher, OneCutShortIsNamedADamagedLauncher) {
    scratch s;
    setenv("TORVEX_KIT", kit_image().parent_path().parent_path().parent_path().c_str(), 1);
    fs::path block_file = s.write("block.bin", good_block());
    for (payload_placement placement : {payload_placement::image, payload_placement::overlay}) {
        SCOPED_TRACE(placement_name(placement));
        build_options o;
        o.payload_block = block_file;
        o.output = s.path(std::string("launcher-") + placement_name(placement) + ".exe");
        o.placement = placement;
        o.pack.progress = false;
        o.unchecked = true;  // its main program is two letters and some bytes, no program to start
        ASSERT_EQ(failure_code([&] { build_launcher(o); }), exit_ok);
        bytes launcher = read_file(o.output);
        EXPECT_EQ(launcher_damage(span_of(launcher)), std::nullopt);
        EXPECT_EQ(locate_block(span_of(launcher)).size(), good_block().size());
        // Cut inside its payload: no block is found, and the launcher is named as damaged.
        std::size_t payload_at = static_cast<std::size_t>(read_launcher(span_of(launcher))->payload_offset);
        bytes cut(launcher.begin(), launcher.begin() + static_cast<std::ptrdiff_t>(payload_at + 40));
        EXPECT_EQ(failure_code([&] { locate_block(span_of(cut)); }), exit_bad_input);
        std::optional<std::string> damage = launcher_damage(span_of(cut));
        ASSERT_TRUE(damage);
        EXPECT_NE(damage->find("the launcher is cut short and its block incomplete"), std::string::npos) << *damage;
        EXPECT_NE(damage->find("the file ends at byte " + std::to_string(cut.size())), std::string::npos) << *damage;
    }
    EXPECT_EQ(launcher_damage(span_of(good_block())), std::nullopt);  // not a launcher at all
}

// What a launcher cannot start from is a damaged launcher, never a file to search for a payload: its
// build block's section renamed (the launcher finds sections by name), headers Windows cannot read,
// a byte of its code or headers changed (the PE checksum torvex wrote no longer holds).
TEST(Launcher, DamageTheLauncherCannotStartFromIsNamedAndNoPayloadIsSearchedFor) {
    scratch s;
    setenv("TORVEX_KIT", kit_image().parent_path().parent_path().parent_path().c_str(), 1);
    fs::path block_file = s.write("block.bin", good_block());
    for (payload_placement placement : {payload_placement::image, payload_placement::overlay}) {
        SCOPED_TRACE(placement_name(placement));
        build_options o;
        o.payload_block = block_file;
        o.output = s.path(std::string("damaged-") + placement_name(placement) + ".exe");
        o.placement = placement;
        o.pack.progress = false;
        o.unchecked = true;  // its main program is two letters and some bytes, no program to start
        ASSERT_EQ(failure_code([&] { build_launcher(o); }), exit_ok);
        const bytes launcher = read_file(o.output);
        ASSERT_EQ(launcher_damage(span_of(launcher)), std::nullopt);
        std::optional<pe_layout> pe = read_pe(span_of(launcher));
        ASSERT_TRUE(pe);
        std::size_t build_header = 0, code = 0;
        for (std::size_t i = 0; i < pe->sections.size(); ++i) {
            if (pe->sections[i].name == ".torvex") build_header = pe->table + i * pe_field::section_header_size;
            if (pe->sections[i].name == ".text") code = pe->sections[i].raw_offset + 100;
        }
        ASSERT_NE(build_header, 0u);
        ASSERT_NE(code, 0u);
        struct damage_t {
            const char *what;
            std::size_t at;
            unsigned char value;
            const char *named;
        } damages[] = {
            {"section name", build_header + 1, 'T', "its build block lies in a section named '.Torvex', not '.torvex'"},
            {"PE signature", pe->pe + 1, 'e', "its PE headers are damaged"},
            {"optional header magic", pe->optional + 1, 0x01, "its PE headers are damaged"},
            // Read as a launcher still, but not the image torvex wrote.
            {"stack size field", pe->optional + 72, 0x7F, "its PE checksum is"},
            {"a code byte", code, static_cast<unsigned char>(launcher[code] ^ 0x40), "the image is not whole"},
        };
        EXPECT_EQ(launcher_image_problem(span_of(launcher)), std::nullopt);
        for (const damage_t &d : damages) {
            SCOPED_TRACE(d.what);
            bytes damaged = launcher;
            damaged[d.at] = d.value;
            bool whole_block = std::string(d.named).find("checksum") != std::string::npos ||
                               std::string(d.named).find("not whole") != std::string::npos;
            std::optional<std::string> damage = whole_block ? launcher_image_problem(span_of(damaged)) : launcher_damage(span_of(damaged));
            ASSERT_TRUE(damage);
            EXPECT_NE(damage->find(d.named), std::string::npos) << *damage;
            if (whole_block) {
                EXPECT_EQ(launcher_damage(span_of(damaged)), std::nullopt);
            }
        }
    }
}

TEST(InputFiles, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
    scratch s;
    fs::path fifo = s.path("a-fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // No writer ever comes: an open that waits for one would never return.
    auto opened = std::async(std::launch::async, [&] {
        std::string message;
        exit_code code = failure_code([&] { mapped_file m(fifo); }, &message);
        return std::make_pair(code, message);
    });
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the FIFO was waited on";
    auto [code, message] = opened.get();
    EXPECT_EQ(code, exit_bad_input);
    EXPECT_EQ(message, "'" + fifo.string() + "' is not a file but a pipe, socket or device");
    EXPECT_EQ(failure_code([&] { mapped_file m(s.root()); }, &message), exit_bad_input);
    EXPECT_EQ(message, "'" + s.root().string() + "' is not a file but a directory");
    EXPECT_EQ(failure_code([&] { mapped_file m(s.path("missing")); }, &message), exit_io);
    EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
}
