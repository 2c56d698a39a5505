// The payload stream reader, over frames built block by block here so that the decoder's runs fall
// exactly where each case needs them.
#include "../../payload/payload.h"
#include "test_support.h"

#include <string>
#include <vector>

namespace {
using bytes = std::vector<unsigned char>;

// A zstd frame header without content size, checksum or dictionary, declaring a window of 2^log.
bytes frame_header(int window_log) {
    return {0x28, 0xB5, 0x2F, 0xFD, 0x00, static_cast<unsigned char>((window_log - 10) << 3)};
}

void add_block_header(bytes &frame, bool last, int type, size_t size) {
    uint32_t header = (last ? 1u : 0u) | (static_cast<uint32_t>(type) << 1) | (static_cast<uint32_t>(size) << 3);
    frame.push_back(header & 0xFF);
    frame.push_back((header >> 8) & 0xFF);
    frame.push_back((header >> 16) & 0xFF);
}

void add_raw_block(bytes &frame, const std::string &content, bool last) {
    add_block_header(frame, last, 0, content.size());
    frame.insert(frame.end(), content.begin(), content.end());
}

void add_repeat_block(bytes &frame, unsigned char value, size_t count, bool last) {
    add_block_header(frame, last, 1, count);
    frame.push_back(value);
}

// Magic, the frame, zero fill to a multiple of 8 and the count.
bytes payload_block(const bytes &frame) {
    bytes block;
    block.reserve(frame.size() + 16);
    for (unsigned char c : {0x56, 0x51, 0x5A}) block.push_back(c);
    for (unsigned char c : frame) block.push_back(c);
    while (block.size() % 8 != 0) block.push_back(0);
    uint64_t count = block.size();
    for (int i = 0; i < 8; ++i) block.push_back(static_cast<unsigned char>(count >> (8 * i)));
    return block;
}

std::string read_text(size_t count) {
    std::string out(count, '\0');
    payload_read(&out[0], count);
    return out;
}

std::string pattern(size_t count) {
    std::string out(count, '\0');
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return out;
}
}  // namespace

TEST(PayloadReader, RequestSpanningTheWindowEndIsServedInOrder) {
    // Two raw blocks of 100000 bytes: the first decoder run fills the 128 KiB window.
    std::string content = pattern(200000);
    bytes frame = frame_header(17);
    add_raw_block(frame, content.substr(0, 100000), false);
    add_raw_block(frame, content.substr(100000), true);
    bytes block = payload_block(frame);
    payload_open_block(block.data(), block.size());
    std::string first = read_text(0x20000 - 10);
    std::string spanning = read_text(30);
    std::string rest = read_text(200000 - (0x20000 + 20));
    payload_close();
    EXPECT_EQ(first + spanning + rest, content);
}

TEST(PayloadReader, OutputLeftInTheDecoderAfterAllInputIsConsumedIsStillDelivered) {
    // The last block is taken in whole while the window is already full: every input byte is used,
    // yet half a window of output is still inside the decoder.
    bytes frame = frame_header(17);
    add_repeat_block(frame, 'a', 0x10000, false);
    add_repeat_block(frame, 'b', 0x20000, true);
    bytes block = payload_block(frame);
    std::string expected = std::string(0x10000, 'a') + std::string(0x20000, 'b');
    payload_open_block(block.data(), block.size());
    EXPECT_EQ(read_text(0x30000), expected);
    payload_close();
    // The same with one read ending exactly where the full run ended: the next read must go on.
    payload_open_block(block.data(), block.size());
    std::string first = read_text(0x20000);
    std::string second = read_text(0x10000);
    payload_close();
    EXPECT_EQ(first + second, expected);
}

TEST(PayloadReader, SmallReadsOfRecordFieldsAcrossManyRuns) {
    std::string content = pattern(0x20000 * 3 + 5);
    bytes frame = frame_header(17);
    for (size_t offset = 0; offset < content.size(); offset += 0x8000) {
        std::string piece = content.substr(offset, 0x8000);
        add_raw_block(frame, piece, offset + 0x8000 >= content.size());
    }
    bytes block = payload_block(frame);
    payload_open_block(block.data(), block.size());
    std::string got;
    const size_t steps[] = {2, 8, 4, 0x8000, 3, 1};
    for (size_t i = 0; got.size() < content.size(); ++i) {
        size_t n = std::min(steps[i % 6], content.size() - got.size());
        got += read_text(n);
    }
    payload_close();
    EXPECT_EQ(got, content);
}

TEST(PayloadReaderDeathTest, ReadingPastTheStreamIsADecodeFailure) {
    struct case_t {
        const char *what;
        bytes frame;
        size_t readable;  // delivered whole first
        size_t request;   // then this read must fail
    };
    bytes exact_window = frame_header(17);
    add_repeat_block(exact_window, 'x', 0x20000, false);
    add_raw_block(exact_window, "", true);  // a last run that consumes input and produces nothing
    bytes short_frame = frame_header(17);
    add_raw_block(short_frame, "hello", true);
    bytes truncated = frame_header(17);
    add_raw_block(truncated, pattern(5000), true);
    truncated.resize(truncated.size() - 1000);
    for (const case_t &c : {case_t{"exact window", exact_window, 0x20000, 1}, case_t{"short", short_frame, 5, 1},
                            case_t{"truncated frame", truncated, 0, 5000}}) {
        bytes block = payload_block(c.frame);
        DeleteFileW(death_stdout_path().c_str());
        EXPECT_EXIT(
            {
                payload_open_block(block.data(), block.size());
                if (c.readable > 0) read_text(c.readable);
                fprintf(stderr, "readable bytes delivered\n");
                send_stdout_to(death_stdout_path());
                read_text(c.request);
            },
            ::testing::ExitedWithCode(2), "^readable bytes delivered\n$")
            << c.what;
        EXPECT_EQ(death_stdout_text(), std::string(message_bad_payload) + "\n") << c.what;
    }
}

TEST(PayloadReaderDeathTest, CorruptFramesAndOversizedWindowsAreDecodeFailures) {
    bytes huge_window = frame_header(28);
    add_raw_block(huge_window, "hello", true);
    bytes bad_block_type = frame_header(17);
    add_block_header(bad_block_type, true, 3, 5);  // type 3 is reserved
    bad_block_type.insert(bad_block_type.end(), 5, 'x');
    bytes not_a_frame = {'n', 'o', 't', ' ', 'z', 's', 't', 'd', '!', '!'};
    for (const bytes &frame : {huge_window, bad_block_type, not_a_frame}) {
        bytes block = payload_block(frame);
        EXPECT_FATAL_MESSAGE(
            {
                payload_open_block(block.data(), block.size());
                read_text(1);
            },
            message_bad_payload);
    }
}

TEST(PayloadReaderDeathTest, WrongMagicIsRefusedBeforeAnythingElse) {
    bytes frame = frame_header(17);
    add_raw_block(frame, "hello", true);
    for (int position = 0; position < 3; ++position) {
        bytes block = payload_block(frame);
        block[position] ^= 0x20;
        SCOPED_TRACE(position);
        EXPECT_FATAL_MESSAGE(payload_open_block(block.data(), block.size()), message_missing_header);
    }
    bytes tiny = {0x56, 0x51};
    EXPECT_FATAL_MESSAGE(payload_open_block(tiny.data(), tiny.size()), message_missing_header);
    // A good magic opens, and fill and count are never looked at.
    bytes block = payload_block(frame);
    block[block.size() - 1] = 0x7F;
    payload_open_block(block.data(), block.size());
    EXPECT_EQ(read_text(5), "hello");
    payload_close();
}
