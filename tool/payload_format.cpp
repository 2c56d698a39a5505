#include "payload_format.h"

#include "errors.h"
#include "launcher_image.h"
#include "platform.h"

#include <zstd.h>

#include <cstring>
#include <fstream>
#include <memory>

namespace torvex {

block_layout inspect_block(std::span<const unsigned char> block) {
    if (block.size() < 3 || std::memcmp(block.data(), block_magic, 3) != 0) {
        throw failure(exit_bad_input, "not a payload block: the magic \"VQZ\" is missing");
    }
    std::size_t frame = ZSTD_findFrameCompressedSize(block.data() + 3, block.size() - 3);
    if (ZSTD_isError(frame)) throw failure(exit_bad_input, "the payload block holds no complete zstd frame");
    block_layout layout;
    layout.frame_size = frame;
    std::size_t after = 3 + frame;
    layout.fill = (8 - after % 8) % 8;
    if (after + layout.fill + 8 <= block.size()) {
        bool zero_fill = true;
        for (std::size_t i = 0; i < layout.fill; ++i) zero_fill = zero_fill && block[after + i] == 0;
        std::uint64_t count = 0;
        for (int i = 7; i >= 0; --i) count = (count << 8) | block[after + layout.fill + static_cast<std::size_t>(i)];
        layout.count = count;
        layout.trailer_ok = zero_fill && count == after + layout.fill;
    }
    return layout;
}

std::span<const unsigned char> locate_block(std::span<const unsigned char> data) {
    if (auto in_launcher = launcher_payload(data)) return *in_launcher;
    // Not a finished launcher: a block of its own, or one placed in some other file.
    static const unsigned char signature[7] = {0x56, 0x51, 0x5A, 0x28, 0xB5, 0x2F, 0xFD};
    for (std::size_t i = 0; i + sizeof signature <= data.size(); ++i) {
        if (std::memcmp(data.data() + i, signature, sizeof signature) != 0) continue;
        auto rest = data.subspan(i);
        std::size_t frame = ZSTD_findFrameCompressedSize(rest.data() + 3, rest.size() - 3);
        if (ZSTD_isError(frame)) continue;
        std::size_t after = 3 + frame;
        std::size_t total = after + (8 - after % 8) % 8 + 8;
        if (total > rest.size()) continue;
        std::uint64_t count = 0;
        for (int k = 7; k >= 0; --k) count = (count << 8) | rest[total - 8 + static_cast<std::size_t>(k)];
        if (count == total - 8) return rest.subspan(0, total);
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

template <typename T>
T read_little_endian(stream_reader &reader) {
    unsigned char bytes[sizeof(T)];
    reader.read(bytes, sizeof bytes);
    T value = 0;
    for (int i = static_cast<int>(sizeof(T)) - 1; i >= 0; --i) value = static_cast<T>((value << 8) | bytes[i]);
    return value;
}
}  // namespace

void read_records(std::span<const unsigned char> block, const std::function<void(const record &)> &on_record,
                  const std::function<void(const record &, std::span<const unsigned char>)> &on_content) {
    block_layout layout = inspect_block(block);
    stream_reader reader(block.subspan(3, layout.frame_size));
    std::vector<unsigned char> chunk(1 << 16);
    for (;;) {
        record r;
        for (;;) {
            char16_t unit = read_little_endian<char16_t>(reader);
            if (unit == 0) break;
            r.name.push_back(unit);
            if (r.name.size() > 1 << 16) throw failure(exit_bad_input, "a record name runs on without end");
        }
        if (r.name.empty()) return;
        r.size = read_little_endian<std::uint64_t>(reader);
        r.checksum = read_little_endian<std::uint32_t>(reader);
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

std::vector<unsigned char> read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw failure(exit_io, "cannot open '" + platform::display(path) + "' for reading");
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    std::vector<unsigned char> data(static_cast<std::size_t>(size));
    if (size > 0 && !in.read(reinterpret_cast<char *>(data.data()), size)) {
        throw failure(exit_io, "cannot read '" + platform::display(path) + "'");
    }
    return data;
}

}  // namespace torvex
