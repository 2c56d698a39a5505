#include "payload_format.h"

#include "errors.h"
#include "build_block.h"
#include "names.h"
#include "platform.h"

#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

namespace torvex {

std::string magic_text() { return std::string(payload_magic, payload_magic + payload_magic_size); }

std::size_t fill_after(std::size_t bytes) { return (payload_fill_multiple - bytes % payload_fill_multiple) % payload_fill_multiple; }

block_layout inspect_block(std::span<const unsigned char> block) {
    if (block.size() < payload_magic_size || std::memcmp(block.data(), payload_magic, payload_magic_size) != 0) {
        throw failure(exit_bad_input, "not a payload block: the magic \"" + magic_text() + "\" is missing");
    }
    std::size_t frame = ZSTD_findFrameCompressedSize(block.data() + payload_magic_size, block.size() - payload_magic_size);
    if (ZSTD_isError(frame)) throw failure(exit_bad_input, "the payload block holds no complete zstd frame");
    block_layout layout;
    layout.frame_size = frame;
    std::size_t after = payload_magic_size + frame;
    layout.fill = fill_after(after);
    if (after + layout.fill + payload_count_size <= block.size()) {
        bool zero_fill = true;
        for (std::size_t i = 0; i < layout.fill; ++i) zero_fill = zero_fill && block[after + i] == 0;
        std::uint64_t count = load_le64(block.data() + after + layout.fill);
        layout.count = count;
        layout.trailer_ok = zero_fill && count == after + layout.fill;
    }
    return layout;
}

std::span<const unsigned char> locate_block(std::span<const unsigned char> data) {
    if (auto in_launcher = launcher_payload(data)) return *in_launcher;
    // Not a finished launcher: a block of its own, or one placed in some other file.
    // The magic followed by a zstd frame's own magic number.
    static const unsigned char frame_magic[4] = {0x28, 0xB5, 0x2F, 0xFD};
    for (std::size_t i = 0; i + payload_magic_size + sizeof frame_magic <= data.size(); ++i) {
        if (std::memcmp(data.data() + i, payload_magic, payload_magic_size) != 0 ||
            std::memcmp(data.data() + i + payload_magic_size, frame_magic, sizeof frame_magic) != 0) {
            continue;
        }
        auto rest = data.subspan(i);
        std::size_t frame = ZSTD_findFrameCompressedSize(rest.data() + payload_magic_size, rest.size() - payload_magic_size);
        if (ZSTD_isError(frame)) continue;
        std::size_t after = payload_magic_size + frame;
        std::size_t total = after + fill_after(after) + payload_count_size;
        if (total > rest.size()) continue;
        std::uint64_t count = load_le64(rest.data() + total - payload_count_size);
        if (count == total - payload_count_size) return rest.subspan(0, total);
    }
    throw failure(exit_bad_input, "no payload block found in the file");
}

namespace {
class stream_reader {
public:
    explicit stream_reader(std::span<const unsigned char> frame)
        : context_(ZSTD_createDCtx(), ZSTD_freeDCtx), window_(ZSTD_DStreamOutSize()), input_{frame.data(), frame.size(), 0} {
        if (!context_) throw failure(exit_io, "out of memory");
        // The launcher decodes with the library's default window limit; so does this reader.
    }

    void read(unsigned char *out, std::size_t count) {
        while (count > 0) {
            if (position_ < filled_) {
                std::size_t k = std::min(filled_ - position_, count);
                std::memcpy(out, window_.data() + position_, k);
                position_ += k;
                out += k;
                count -= k;
                continue;
            }
            if (!more_output_ && input_.pos >= input_.size) {
                throw failure(exit_bad_input, "the record stream ends early");
            }
            ZSTD_outBuffer output{window_.data(), window_.size(), 0};
            std::size_t result = ZSTD_decompressStream(context_.get(), &output, &input_);
            if (ZSTD_isError(result)) {
                throw failure(exit_bad_input, std::string("the frame cannot be decoded: ") + ZSTD_getErrorName(result));
            }
            more_output_ = output.pos == output.size;
            filled_ = output.pos;
            position_ = 0;
        }
    }

private:
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context_;
    std::vector<unsigned char> window_;
    ZSTD_inBuffer input_;
    std::size_t filled_ = 0, position_ = 0;
    bool more_output_ = false;
};

std::uint64_t read_field(stream_reader &reader, std::size_t size) {
    unsigned char bytes[8];
    reader.read(bytes, size);
    return size == 2 ? load_le16(bytes) : size == 4 ? load_le32(bytes) : load_le64(bytes);
}
}  // namespace

void read_records(std::span<const unsigned char> block, const std::function<void(const record &)> &on_record,
                  const std::function<void(const record &, std::span<const unsigned char>)> &on_content) {
    block_layout layout = inspect_block(block);
    stream_reader reader(block.subspan(payload_magic_size, layout.frame_size));
    std::vector<unsigned char> chunk(1 << 16);
    for (;;) {
        record r;
        for (;;) {
            auto unit = static_cast<char16_t>(read_field(reader, 2));
            if (unit == 0) break;
            r.name.push_back(unit);
            if (r.name.size() > 1 << 16) throw failure(exit_bad_input, "a record name runs on without end");
        }
        if (r.name.empty()) return;
        r.size = read_field(reader, record_size_field);
        r.checksum = static_cast<std::uint32_t>(read_field(reader, record_checksum_field));
        on_record(r);
        std::uint64_t left = r.size;
        if (left == 0) on_content(r, {});
        while (left > 0) {
            std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
            reader.read(chunk.data(), piece);
            on_content(r, std::span<const unsigned char>(chunk.data(), piece));
            left -= piece;
        }
    }
}

std::optional<std::pair<record, std::vector<unsigned char>>> first_record_head(std::span<const unsigned char> block,
                                                                                std::size_t limit) {
    struct enough {};
    std::optional<std::pair<record, std::vector<unsigned char>>> first;
    try {
        read_records(
            block, [&](const record &r) { first.emplace(r, std::vector<unsigned char>()); },
            [&](const record &r, std::span<const unsigned char> piece) {
                std::vector<unsigned char> &head = first->second;
                head.insert(head.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(
                                                                          std::min(piece.size(), limit - head.size())));
                if (head.size() >= limit || head.size() >= r.size) throw enough{};
            });
    } catch (const enough &) {
    }
    return first;
}

verify_result verify_block(std::span<const unsigned char> block) {
    verify_result result;
    block_layout layout = inspect_block(block);
    uLong crc = 0;
    std::uint64_t seen = 0;
    try {
        read_records(
            block,
            [&](const record &) {
                crc = crc32(0L, Z_NULL, 0);
                seen = 0;
            },
            [&](const record &r, std::span<const unsigned char> piece) {
                crc = crc32(crc, piece.data(), static_cast<uInt>(piece.size()));
                seen += piece.size();
                if (seen < r.size) return;
                ++result.records;
                std::uint32_t content = checksum_of_content(static_cast<std::uint32_t>(crc));
                // A record that stores no checksum has nothing to be checked against.
                if (!result.problem && r.checksum != no_stored_checksum && content != r.checksum) {
                    char line[64];
                    std::snprintf(line, sizeof line, "stored %08x, content gives %08x", r.checksum, content);
                    result.problem = "record " + std::to_string(result.records) + " '" + printable(r.name) + "': " + line;
                }
            });
    } catch (const failure &f) {
        result.problem = "after " + std::to_string(result.records) + " good records: " + f.what();
        return result;
    }
    if (!result.problem && !layout.trailer_ok) result.problem = "the fill or the count after the frame is wrong";
    return result;
}

}  // namespace torvex
