#include "payload_format.h"

#include "errors.h"
#include "build_block.h"
#include "names.h"
#include "platform.h"

#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // the frame header, for the window and the block search
#include <zstd.h>
#include <zstd_errors.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <queue>
#include <unordered_map>
#include <unordered_set>
#include <memory>

namespace torvex {

std::string magic_text() { return std::string(payload_magic, payload_magic + payload_magic_size); }

decode_progress_line::decode_progress_line(std::string what, bool wanted)
    : what_(std::move(what)), enabled_(wanted && platform::stderr_is_terminal()), start_(std::chrono::steady_clock::now()) {}

decode_progress_line::~decode_progress_line() {
    if (!shown_) return;
    show(last_);
    on_screen_ = false;
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

progress_callback decode_progress_line::callback() {
    if (!enabled_) return {};
    return [this](const decode_progress &p) {
        last_ = p;
        auto now = std::chrono::steady_clock::now();
        if (now - start_ < std::chrono::milliseconds(500) || now - shown_at_ < std::chrono::milliseconds(200)) return;
        show(p);
    };
}

void decode_progress_line::clear() {
    if (!on_screen_) return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(width_), "");
    std::fflush(stderr);
    on_screen_ = false;
}

void decode_progress_line::show(const decode_progress &p) {
    auto now = std::chrono::steady_clock::now();
    shown_ = on_screen_ = true;
    shown_at_ = now;
    double seconds = std::chrono::duration<double>(now - start_).count();
    double percent = p.frame_size > 0 ? 100.0 * static_cast<double>(p.consumed) / static_cast<double>(p.frame_size) : 100.0;
    int width = std::fprintf(stderr, "\r%s: %.0f %% of the frame read (%.1f of %.1f MB), %.1f MB decoded, %.0f MB/s   ", what_.c_str(),
                 percent, static_cast<double>(p.consumed) / 1e6, static_cast<double>(p.frame_size) / 1e6,
                 static_cast<double>(p.produced) / 1e6, seconds > 0 ? static_cast<double>(p.produced) / 1e6 / seconds : 0.0);
    width_ = width > 0 ? static_cast<std::size_t>(width) : 0;
    std::fflush(stderr);
}

std::size_t fill_after(std::size_t bytes) { return (payload_fill_multiple - bytes % payload_fill_multiple) % payload_fill_multiple; }

namespace {
constexpr unsigned char frame_magic[4] = {0x28, 0xB5, 0x2F, 0xFD};
// The launcher's decoder refuses frames that need a larger window than this.
constexpr std::uint64_t launcher_window_limit = std::uint64_t{1} << max_window_log;

// The magic numbers of the zstd formats before v0.8: v0.1 and v0.2 to v0.7.
bool legacy_frame_magic(std::span<const unsigned char> frame) {
    if (frame.size() < 4) return false;
    std::uint32_t magic = load_le32(frame.data());
    return magic == 0x1EB52FFDu || (magic >= 0xFD2FB522u && magic <= 0xFD2FB527u);
}

std::string mebibytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
    // A window a few bytes past a limit must not read as the limit itself.
    if (bytes % 1048576 != 0 && bytes > 1048576) return text + (" (" + std::to_string(bytes) + " bytes)");
    return text;
}
}  // namespace

block_layout inspect_block(std::span<const unsigned char> block) {
    if (block.size() < payload_magic_size || std::memcmp(block.data(), payload_magic, payload_magic_size) != 0) {
        throw failure(exit_bad_input, "not a payload block: the magic \"" + magic_text() + "\" is missing");
    }
    std::span<const unsigned char> frame_data = block.subspan(payload_magic_size);
    // The launcher's decoder is built without the old formats, and so is torvex's: this says why.
    if (legacy_frame_magic(frame_data)) {
        throw failure(exit_bad_input, "the block's frame is in an old zstd format (before v0.8), which the "
                                      "launcher does not decode");
    }
    std::size_t frame = ZSTD_findFrameCompressedSize(frame_data.data(), frame_data.size());
    if (ZSTD_isError(frame)) throw failure(exit_bad_input, "the block holds no complete zstd frame");
    block_layout layout;
    layout.frame_size = frame;
    std::size_t after = payload_magic_size + frame;
    layout.fill = fill_after(after);
    if (after + layout.fill + payload_count_size <= block.size()) {
        layout.count = load_le64(block.data() + after + layout.fill);
        // The launcher's rule: the fill, the count and the block's end, nothing after.
        layout.trailer_ok = payload_trailer_is_sound(block.data() + after, after, block.size());
    }
    return layout;
}

namespace {
// Where a frame's block at `at` leads: the next block's offset, whether it was the last, or nothing
// when the block does not lie whole inside `data` (zstd's own reading of a block header).
struct block_step {
    bool whole = false, last = false;
    std::size_t next = 0;
};
block_step step_block(std::span<const unsigned char> data, std::size_t at) {
    if (data.size() - at < 3) return {};
    std::uint32_t header = data[at] | std::uint32_t{data[at + 1]} << 8 | std::uint32_t{data[at + 2]} << 16;
    std::uint32_t type = (header >> 1) & 3;
    if (type == 3) return {};                             // reserved
    std::size_t body = type == 1 ? 1 : header >> 3;       // an RLE block holds one byte
    if (body > data.size() - at - 3) return {};
    return {true, (header & 1) != 0, at + 3 + body};
}

// The places the search looks at: past this many, a file is made to look like blocks everywhere, and
// the first ones decide.
constexpr std::size_t most_candidates = 1 << 16;

struct candidate {
    std::size_t start = 0;     // of the magic
    bool checksum = false;     // the frame ends with a 4-byte content checksum
    std::size_t group = 0;     // union-find parent: candidates whose frames share their later blocks
};

std::size_t group_of(std::vector<candidate> &candidates, std::size_t i) {
    while (candidates[i].group != i) {
        candidates[i].group = candidates[candidates[i].group].group;
        i = candidates[i].group;
    }
    return i;
}
}  // namespace

std::span<const unsigned char> locate_block(std::span<const unsigned char> data) {
    if (auto in_launcher = launcher_payload(data)) return *in_launcher;
    // A file that starts as a block is one, to its last byte: it is what `build --payload-block`
    // embeds and the launcher reads, so bytes after its count make it unsound, not another file.
    if (data.size() >= payload_magic_size && std::memcmp(data.data(), payload_magic, payload_magic_size) == 0) {
        inspect_block(data);
        return data;
    }
    // Not a finished launcher: a block of its own, or one placed in some other file. A candidate is
    // the magic followed by a frame header. Its frame's size comes from walking the frame's block
    // headers; a file can be made so that many candidates walk one long chain of blocks, so the walks
    // go forward together, in the order of the places they reach, and candidates whose walks meet at
    // one block go on as one: every block header of the file is read at most once.
    std::vector<candidate> candidates;
    // The next block of each walk and a candidate of it, nearest first; two walks at one block merge.
    using place = std::pair<std::size_t, std::size_t>;
    std::priority_queue<place, std::vector<place>, std::greater<place>> walking;
    bool capped = false;
    const std::size_t magics = payload_magic_size + sizeof frame_magic;
    for (std::size_t i = 0; i + magics <= data.size(); ++i) {
        // The magic's first byte is found at the speed of memchr; random data holds it once in 256.
        const void *first = std::memchr(data.data() + i, payload_magic[0], data.size() - magics + 1 - i);
        if (first == nullptr) break;
        i = static_cast<std::size_t>(static_cast<const unsigned char *>(first) - data.data());
        if (std::memcmp(data.data() + i, payload_magic, payload_magic_size) != 0 ||
            std::memcmp(data.data() + i + payload_magic_size, frame_magic, sizeof frame_magic) != 0) {
            continue;
        }
        ZSTD_frameHeader header;
        std::size_t frame_at = i + payload_magic_size;
        if (ZSTD_getFrameHeader(&header, data.data() + frame_at, data.size() - frame_at) != 0) continue;
        if (candidates.size() == most_candidates) {
            capped = true;
            break;
        }
        candidates.push_back({i, header.checksumFlag != 0, candidates.size()});
        walking.emplace(frame_at + header.headerSize, candidates.size() - 1);
    }
    std::vector<std::optional<std::size_t>> blocks_end(candidates.size());  // by group
    while (!walking.empty()) {
        auto [at, who] = walking.top();
        walking.pop();
        for (; !walking.empty() && walking.top().first == at; walking.pop()) {
            candidates[group_of(candidates, walking.top().second)].group = group_of(candidates, who);
        }
        // Ahead of every other walk, this one goes on alone until it reaches where the next one is.
        std::size_t others = walking.empty() ? data.size() + 1 : walking.top().first;
        for (;;) {
            block_step step = step_block(data, at);
            if (!step.whole) break;
            if (step.last) {
                blocks_end[group_of(candidates, who)] = step.next;
                break;
            }
            if (step.next >= others) {
                walking.emplace(step.next, who);
                break;
            }
            at = step.next;
        }
    }
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        std::optional<std::size_t> end = blocks_end[group_of(candidates, i)];
        if (!end) continue;
        std::size_t frame_end = *end + (candidates[i].checksum ? 4 : 0);
        std::size_t after = frame_end - candidates[i].start;
        std::size_t total = after + fill_after(after) + payload_count_size;
        if (total > data.size() - candidates[i].start) continue;
        auto rest = data.subspan(candidates[i].start, total);
        if (load_le64(rest.data() + total - payload_count_size) == total - payload_count_size) return rest;
    }
    // A file that starts as a block is one, whatever its end holds: what is wrong with it is then
    // said by whoever reads it (an old frame format, a frame cut short, a wrong count).
    if (data.size() >= payload_magic_size && std::memcmp(data.data(), payload_magic, payload_magic_size) == 0) {
        inspect_block(data);
        return data;
    }
    if (capped) {
        throw failure(exit_bad_input, "no payload block found in the first " + std::to_string(most_candidates) +
                                          " places of the file that look like the start of one");
    }
    throw failure(exit_bad_input, "no payload block found in the file");
}

namespace {
class stream_reader {
public:
    stream_reader(std::span<const unsigned char> frame, const progress_callback &progress)
        : context_(ZSTD_createDCtx(), ZSTD_freeDCtx), window_(payload_decode_buffer), input_{frame.data(), frame.size(), 0},
          progress_(progress) {
        if (!context_) throw failure(exit_io, "out of memory");
        // The launcher decodes with the library's default window limit, through a buffer of the same
        // size as this one: what the decoder accepts there, it accepts here. Its refusal of a window
        // is named as such.
        ZSTD_frameHeader header;
        if (ZSTD_getFrameHeader(&header, frame.data(), frame.size()) == 0) declared_window_ = header.windowSize;
    }

    // Frame bytes not yet taken in by the decoder, and decoded bytes not yet read.
    std::uint64_t input_left() const { return input_.size - input_.pos; }
    std::uint64_t buffered() const { return filled_ - position_; }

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
            decode();
        }
    }

    // Decodes the rest of the frame, to its end, and returns how many bytes it still held.
    std::uint64_t rest() {
        std::uint64_t extra = filled_ - position_;
        position_ = filled_;
        while (!frame_done_) {
            if (!more_output_ && input_.pos >= input_.size) throw failure(exit_bad_input, "the frame ends before its last block");
            decode();
            extra += filled_;
            position_ = filled_;
        }
        return extra;
    }

private:
    void decode() {
        ZSTD_outBuffer output{window_.data(), window_.size(), 0};
        std::size_t result = ZSTD_decompressStream(context_.get(), &output, &input_);
        if (ZSTD_isError(result)) {
            if (ZSTD_getErrorCode(result) == ZSTD_error_frameParameter_windowTooLarge) {
                throw failure(exit_bad_input, "the frame needs a window of " + mebibytes(declared_window_) + ", more than the " +
                                                  mebibytes(launcher_window_limit) + " the launcher decodes with");
            }
            throw failure(exit_bad_input, std::string("the frame cannot be decoded: ") + ZSTD_getErrorName(result));
        }
        frame_done_ = result == 0;
        more_output_ = output.pos == output.size;
        filled_ = output.pos;
        position_ = 0;
        produced_ += output.pos;
        if (progress_) progress_({input_.pos, input_.size, produced_});
    }

    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context_;
    std::vector<unsigned char> window_;
    ZSTD_inBuffer input_;
    const progress_callback &progress_;
    std::size_t filled_ = 0, position_ = 0;
    std::uint64_t produced_ = 0, declared_window_ = 0;
    bool more_output_ = false, frame_done_ = false;
};

std::uint64_t read_field(stream_reader &reader, std::size_t size) {
    unsigned char bytes[8];
    reader.read(bytes, size);
    return size == 2 ? load_le16(bytes) : size == 4 ? load_le32(bytes) : load_le64(bytes);
}

// Reads records up to the end mark; with `to_end`, decodes the rest of the frame too and returns how
// many bytes followed the end mark.
std::uint64_t walk_records(std::span<const unsigned char> block, const std::function<void(const record &)> &on_record,
                           const std::function<void(const record &, std::span<const unsigned char>)> &on_content,
                           const progress_callback &progress, bool to_end) {
    block_layout layout = inspect_block(block);
    stream_reader reader(block.subspan(payload_magic_size, layout.frame_size), progress);
    std::vector<unsigned char> chunk(1 << 16);
    std::uint64_t records = 0;
    for (;;) {
        record r;
        for (;;) {
            auto unit = static_cast<char16_t>(read_field(reader, 2));
            if (unit == 0) break;
            r.name.push_back(unit);
            if (r.name.size() > 1 << 16) throw failure(exit_bad_input, "a record name runs on without end");
        }
        if (r.name.empty()) return to_end ? reader.rest() : 0;
        // Where the launcher stops too, before the record's file would be made.
        if (++records > payload_records_max) {
            throw failure(exit_bad_input, "the stream holds more than " + std::to_string(payload_records_max) +
                                              " records, the most a launcher unpacks");
        }
        r.size = read_field(reader, record_size_field);
        r.checksum = static_cast<std::uint32_t>(read_field(reader, record_checksum_field));
        if (!record_size_is_possible(r.size, reader.input_left(), reader.buffered())) {
            throw failure(exit_bad_input, "record " + std::to_string(records) + " '" + printable(r.name) + "' claims " +
                                              std::to_string(r.size) + " bytes, more than the rest of the frame (" +
                                              std::to_string(reader.input_left()) + " bytes) can decode to");
        }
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
}  // namespace

void read_records(std::span<const unsigned char> block, const std::function<void(const record &)> &on_record,
                  const std::function<void(const record &, std::span<const unsigned char>)> &on_content,
                  const progress_callback &progress) {
    walk_records(block, on_record, on_content, progress, false);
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

namespace {
struct stop_checking {};

// Why a name fails the format's rule, in the words of the packer's own refusals.
std::string name_problem(const std::u16string &name) {
    if (name.empty()) return "an empty name";
    std::size_t start = 0;
    for (;;) {
        std::size_t cut = name.find(u'\\', start);
        std::u16string part = name.substr(start, cut == std::u16string::npos ? std::u16string::npos : cut - start);
        if (part.find(u'/') != std::u16string::npos) return "a '/', which Windows reserves; parts are separated by '\\'";
        if (std::optional<std::string> problem = windows_component_problem(part)) {
            return "the part '" + printable(part) + "' has " + *problem;
        }
        if (cut == std::u16string::npos) break;
        start = cut + 1;
    }
    return "it must be relative, without empty, \".\" or \"..\" parts, drive, reserved or control characters";
}

// What one file is to the records before it: the same file named again, a file where another record
// has a folder, a folder where another record has a file, or a name that could be the short (8.3)
// form of another in its folder. Names are compared by their folded text, part by part: a folder is
// held once however many files lie in it, so a million records cost their last parts' text.
class file_names {
public:
    // Nothing, or why this record cannot be unpacked beside the earlier ones.
    std::optional<std::string> add(const std::u16string &name, std::size_t index) {
        std::u16string folded = fold_case(name);
        std::size_t folder = 0;  // the node of the folder the part lies in; 0 is the target itself
        for (std::size_t start = 0;;) {
            std::size_t cut = folded.find(u'\\', start);
            bool last = cut == std::u16string::npos;
            std::u16string part = folded.substr(start, last ? std::u16string::npos : cut - start);
            std::u16string key = key_of(folder, part);
            auto found = children_.find(key);
            if (found != children_.end()) {
                const node &known = nodes_[found->second];
                if (last) {
                    if (known.file) {
                        return "names the file of record " + std::to_string(known.index) + " again (Windows does not "
                               "tell the two names apart)";
                    }
                    return "a file where record " + std::to_string(known.index) + " has a folder of that name";
                }
                if (known.file) return "a folder where record " + std::to_string(known.index) + " is a file";
                folder = found->second;
            } else {
                if (std::optional<std::string> alias = note_short_name(folder, part, name, start, index)) return alias;
                units_ += key.size();
                if (units_ > units_max) {
                    return "more than " + std::to_string(units_max) + " UTF-16 units of names, more than torvex checks a "
                           "block for";
                }
                nodes_.emplace_back();
                nodes_.back().index = index;
                nodes_.back().file = last;
                children_.emplace(std::move(key), nodes_.size() - 1);
                folder = nodes_.size() - 1;
            }
            if (last) return std::nullopt;
            start = cut + 1;
        }
    }

private:
    struct node {
        std::size_t index = 0;  // the record that made it known
        bool file = false;
        // The first part in this folder that gets a short name of its own, and the first that could
        // be one, by record and as written.
        std::size_t long_index = 0, alias_index = 0;
        std::u16string long_part, alias_part;
    };
    static std::u16string key_of(std::size_t folder, const std::u16string &part) {
        std::u16string key(4, u'\0');
        for (int i = 0; i < 4; ++i) key[i] = static_cast<char16_t>(folder >> (16 * i));
        return key + part;
    }
    // A part new to its folder, weighed against the short names there: `name` as written, the part
    // starting at `start` of it.
    std::optional<std::string> note_short_name(std::size_t folder, const std::u16string &part, const std::u16string &name,
                                               std::size_t start, std::size_t index) {
        node &in = nodes_[folder];
        std::size_t end = name.find(u'\\', start);
        std::u16string written = name.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
        if (could_be_short_name(part)) {
            if (in.long_index != 0) {
                return "the part '" + printable(written) + "' could be the short (8.3) name Windows gives '" +
                       printable(in.long_part) + "' of record " + std::to_string(in.long_index) +
                       " in the same folder, and would open that file";
            }
            if (in.alias_index == 0) {
                in.alias_index = index;
                in.alias_part = written;
            }
        } else if (gets_short_name(part)) {
            if (in.alias_index != 0) {
                return "the part '" + printable(in.alias_part) + "' of record " + std::to_string(in.alias_index) +
                       " could be the short (8.3) name Windows gives '" + printable(written) +
                       "' in the same folder, and would open this file";
            }
            if (in.long_index == 0) {
                in.long_index = index;
                in.long_part = written;
            }
        }
        return std::nullopt;
    }
    // A block of more name text than that is far beyond any application (128 MiB of UTF-16); it is
    // refused before the names fill the memory.
    static constexpr std::size_t units_max = 64u << 20;
    std::vector<node> nodes_ = std::vector<node>(1);
    std::unordered_map<std::u16string, std::size_t> children_;
    std::size_t units_ = 0;
};
}  // namespace

verify_result verify_block(std::span<const unsigned char> block, const progress_callback &progress,
                           const std::function<void(const record &)> &each) {
    verify_result result;
    block_layout layout = inspect_block(block);
    uLong crc = 0;
    std::uint64_t seen = 0;
    std::size_t whole = 0;
    file_names names;
    auto note = [&](const record &r, const std::string &what) {
        if (!result.problem) result.problem = "record " + std::to_string(result.records) + " '" + printable(r.name) + "': " + what;
    };
    try {
        std::uint64_t extra = walk_records(
            block,
            [&](const record &r) {
                crc = crc32(0L, Z_NULL, 0);
                seen = 0;
                ++result.records;
                result.longest_name = std::max(result.longest_name, r.name.size());
                // The launcher refuses the block at such a name, before anything of the record is written.
                if (r.name.size() > entry_name_max_units) {
                    note(r, "a name of " + std::to_string(r.name.size()) + " UTF-16 units, more than the launcher's " +
                                std::to_string(entry_name_max_units));
                } else if (!record_name_is_sound(r.name.data(), r.name.size())) {
                    note(r, "a name the launcher refuses (" + name_problem(r.name) + ")");
                } else if (std::optional<std::string> clash = names.add(r.name, result.records)) {
                    note(r, *clash);
                }
                if (result.records == 1 && !result.problem) {
                    // The program the launcher starts.
                    if (r.checksum == no_stored_checksum) {
                        note(r, "the main program's record carries no checksum, so a launcher never unpacks it");
                    } else if (r.name.size() > main_program_name_max_units) {
                        note(r, "the main program's name has " + std::to_string(r.name.size()) +
                                    " UTF-16 units; with any target folder before it, its path passes the " +
                                    std::to_string(main_program_path_max_units) + " Windows starts a program from");
                    }
                }
                // The first problem decides: nothing more is decoded (a block of a million bad names
                // would otherwise take as long as a sound one to be refused).
                if (result.problem) throw stop_checking{};
                if (each) each(r);
            },
            [&](const record &r, std::span<const unsigned char> piece) {
                if (r.checksum != no_stored_checksum) crc = crc32(crc, piece.data(), static_cast<uInt>(piece.size()));
                seen += piece.size();
                if (seen < r.size) return;
                ++whole;
                // A record that stores no checksum has nothing to be checked against.
                if (r.checksum != no_stored_checksum) {
                    ++result.checked;
                    std::uint32_t content = checksum_of_content(static_cast<std::uint32_t>(crc));
                    if (content != r.checksum) {
                        char line[64];
                        std::snprintf(line, sizeof line, "stored %08x, content gives %08x", r.checksum, content);
                        note(r, line);
                        throw stop_checking{};
                    }
                }
            },
            progress, true);
        if (extra != 0 && !result.problem) {
            result.problem = "the frame holds " + std::to_string(extra) + " more bytes after the end mark of its records";
        }
    } catch (const stop_checking &) {
        return result;
    } catch (const failure &f) {
        if (f.code() == exit_interrupted) throw;
        if (!result.problem) result.problem = "after " + std::to_string(whole) + " whole records: " + f.what();
        return result;
    }
    if (!result.problem && !layout.trailer_ok) result.problem = "the fill or the count after the frame is wrong";
    if (!result.problem && result.records == 0) result.problem = "the stream holds no records: a launcher of it has no program to start";
    return result;
}

std::string verified_summary(const verify_result &result) {
    auto records = [](std::size_t n) { return std::to_string(n) + (n == 1 ? " record" : " records"); };
    if (result.records == 0) return "ok: no records (a launcher of this block has no program to start)";
    if (result.checked == result.records) return "ok: " + records(result.records) + ", every checksum matches";
    if (result.checked == 0) {
        return "ok: " + records(result.records) + ", 0 checked: " + (result.records == 1 ? "it carries" : "they carry") +
               " no checksum";
    }
    std::size_t unchecked = result.records - result.checked;
    return "ok: " + records(result.records) + ", " + std::to_string(result.checked) + " checked and every checksum " +
           "matches; " + std::to_string(unchecked) + (unchecked == 1 ? " carries" : " carry") + " no checksum";
}

}  // namespace torvex
