#include "pack.h"

#include "errors.h"
#include "interrupt.h"
#include "files.h"
#include "names.h"
#include "payload_format.h"
#include "platform.h"
#include "sha256.h"

#include <zlib.h>
// For the compressor's progression while it finishes a frame.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace torvex {

namespace {
// Size of the one read buffer, and with it the limit up to which pack_app reads a file in a single
// pass.
const std::size_t io_chunk = 1 << 20;

std::string shown(const fs::path &p) { return platform::display(p); }

// Whether `path` is `root` or lies below it; both fully resolved.
bool lies_within(const fs::path &path, const fs::path &root) {
    // Compares whole path components, not characters: /app/lib lies within /app, but /app2 does
    // not. A path equal to the root counts as within.
    return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

struct walker {
    fs::path root;
    fs::path resolved_root;
    std::vector<entry> entries;
    std::vector<std::u16string> empty_directories;
    std::vector<outside_link> outside_links;
    const std::vector<exclude_pattern> *exclude = nullptr;
    std::vector<bool> pattern_used;
    exclusions excluded;
    // The chain of directories being walked, to catch links that lead back into it.
    std::set<std::pair<std::uint64_t, std::uint64_t>> open_directories;

    void walk(const fs::path &dir, const std::u16string &prefix) {
        platform::file_info dir_info = platform::inspect(dir);
        if (dir_info.kind != platform::file_info::directory) {
            throw failure(exit_io, "cannot read directory '" + shown(dir) + "'");
        }
        if (!open_directories.insert(dir_info.identity).second) {
            throw failure(exit_bad_input, "'" + shown(dir) + "' leads back into itself through a link");
        }
        std::error_code ec;
        std::vector<fs::path> children;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
        if (ec) throw failure(exit_io, "cannot read directory '" + shown(dir) + "': " + ec.message());
        if (children.empty() && !prefix.empty()) empty_directories.push_back(prefix);
        for (const fs::path &child : children) {
            auto component = platform::utf16_file_name(child);
            if (!component) throw failure(exit_bad_input, "'" + shown(child) + "': the name is not valid UTF-8");
            // Before any other look at it: what is left out may be anything, a name Windows
            // refuses or a broken link included.
            if (left_out(child, prefix.empty() ? *component : prefix + u'\\' + *component)) continue;
            if (auto problem = windows_component_problem(*component)) {
                throw failure(exit_bad_input, "'" + shown(child) + "': Windows cannot hold this name (" + *problem + ")");
            }
            std::u16string name = prefix.empty() ? *component : prefix + u'\\' + *component;
            if (name.size() > max_name_units) {
                throw failure(exit_bad_input, "'" + shown(child) + "': the name is longer than 1023 UTF-16 units");
            }
            platform::file_info info = platform::inspect(child);
            if (info.kind == platform::file_info::missing) {
                throw failure(exit_bad_input, "'" + shown(child) + "' cannot be read (a broken link?)");
            }
            if (platform::is_link(child)) {
                std::error_code resolve_error;
                fs::path destination = fs::canonical(child, resolve_error);
                if (!resolve_error && !lies_within(destination, resolved_root)) outside_links.push_back({name, destination});
            }
            if (info.kind == platform::file_info::directory) {
                walk(child, name);
            } else if (info.kind == platform::file_info::regular) {
                entries.push_back(entry{child, name, info.size, info.identity});
            } else {
                throw failure(exit_bad_input, "'" + shown(child) + "' is neither a file nor a directory");
            }
        }
        open_directories.erase(dir_info.identity);
    }

    bool left_out(const fs::path &child, const std::u16string &name) {
        if (exclude == nullptr || exclude->empty()) return false;
        std::string relative = utf16_to_utf8(name);
        std::replace(relative.begin(), relative.end(), '\\', '/');
        platform::file_info info = platform::inspect(child);
        bool folder = info.kind == platform::file_info::directory;
        const exclude_pattern *by = excluding_pattern(*exclude, relative, folder);
        if (by == nullptr) return false;
        pattern_used[static_cast<std::size_t>(by - exclude->data())] = true;
        if (folder) {
            ++excluded.folders;
        } else {
            ++excluded.files;
            excluded.bytes += info.size;
        }
        if (excluded.examples.size() < 3) excluded.examples.push_back(name + (folder ? u"\\" : u""));
        return true;
    }
};

// Files that repeat another: one file under two names (its identity), or files of one size and the
// same content, compared byte for byte once their checksums agree.
std::uint32_t file_crc(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(io_chunk);
    uLong crc = crc32(0, nullptr, 0);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.gcount() > 0) crc = crc32(crc, reinterpret_cast<const Bytef *>(buffer.data()), static_cast<uInt>(in.gcount()));
        stop_if_interrupted();
    }
    return static_cast<std::uint32_t>(crc);
}

bool same_content(const fs::path &a, const fs::path &b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> bx(io_chunk), by(io_chunk);
    while (x && y) {
        x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
        y.read(by.data(), static_cast<std::streamsize>(by.size()));
        if (x.gcount() != y.gcount() || !std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
        stop_if_interrupted();
    }
    return x.eof() && y.eof();
}

std::vector<second_copy> find_copies(const std::vector<entry> &entries) {
    std::vector<second_copy> copies;
    std::map<std::pair<std::uint64_t, std::uint64_t>, const entry *> by_identity;
    std::map<std::uint64_t, std::vector<const entry *>> by_size;  // one per identity
    for (const entry &e : entries) {
        auto [it, fresh] = by_identity.emplace(e.identity, &e);
        if (!fresh) {
            if (e.size > 0) copies.push_back({e.name, it->second->name, e.size, true});
            continue;
        }
        if (e.size >= copy_check_min_size) by_size[e.size].push_back(&e);
    }
    for (auto &[size, group] : by_size) {
        if (group.size() < 2) continue;
        std::map<std::uint32_t, std::vector<const entry *>> by_crc;
        for (const entry *e : group) by_crc[file_crc(e->source)].push_back(e);
        for (auto &[crc, same] : by_crc) {
            for (std::size_t i = 1; i < same.size(); ++i) {
                if (same_content(same[0]->source, same[i]->source)) copies.push_back({same[i]->name, same[0]->name, size, false});
            }
        }
    }
    std::sort(copies.begin(), copies.end(), [](const second_copy &a, const second_copy &b) { return a.name < b.name; });
    return copies;
}

std::string size_text(std::uint64_t bytes) {
    char text[64];
    if (bytes < 1000000) {
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    } else {
        std::snprintf(text, sizeof text, "%llu bytes (%.1f MB)", static_cast<unsigned long long>(bytes), bytes / 1e6);
    }
    return text;
}

// Brings the given name into the form walk produces, so that the two can be compared directly:
// "./bin/app.exe" becomes "bin\app.exe".
std::u16string main_entry_name(const std::string &main) {
    std::string normal = main;
    std::replace(normal.begin(), normal.end(), '/', '\\');
    while (normal.starts_with(".\\")) normal.erase(0, 2);
    auto name = utf8_to_utf16(normal);
    if (!name) throw failure(exit_bad_input, "the main file name '" + main + "' is not valid UTF-8");
    return *name;
}

// The first pass files each entry under its folded name and finds equal ones. The second needs
// that map complete, because a clashing file may stand anywhere in the list. The map points into
// entries, which must not change meanwhile.
void check_case_clashes(const std::vector<entry> &entries) {
    std::map<std::u16string, const entry *> files;
    for (const entry &e : entries) {
        auto [it, fresh] = files.emplace(fold_case(e.name), &e);
        if (!fresh) {
            throw failure(exit_bad_input, "'" + utf16_to_utf8(it->second->name) + "' and '" + utf16_to_utf8(e.name) +
                                              "' differ only in case: Windows would hold them as one file");
        }
    }
    // A file whose name is, to Windows, also the name of a directory of the payload cannot be unpacked.
    for (const entry &e : entries) {
        std::u16string folded = fold_case(e.name);
        // Looks up each parent directory of the entry among the files. With a file "Data" and an
        // entry "data\x.txt", the prefix "DATA" is found and refused. Directories that differ in
        // case alone pass, as their files can share one folder.
        for (std::size_t cut = folded.find(u'\\'); cut != std::u16string::npos; cut = folded.find(u'\\', cut + 1)) {
            auto clash = files.find(folded.substr(0, cut));
            if (clash != files.end()) {
                throw failure(exit_bad_input, "'" + utf16_to_utf8(clash->second->name) +
                                                  "' is a file, yet Windows would need a directory of that name for '" +
                                                  utf16_to_utf8(e.name) + "'");
            }
        }
    }
}

// A name that could be the short (8.3) name of another in its folder opens that file on Windows: the
// launcher would write one into the other. Each folder's parts, files and folders alike, are weighed
// once, in either order.
void check_short_name_aliases(const std::vector<entry> &entries) {
    struct folder_parts {
        std::u16string long_part, alias_part;  // as written
    };
    std::map<std::u16string, folder_parts> folders;  // by the folder's folded path
    std::set<std::u16string> seen;                    // folded paths of the parts weighed already
    for (const entry &e : entries) {
        std::u16string folded = fold_case(e.name);
        for (std::size_t start = 0;;) {
            std::size_t cut = folded.find(u'\\', start);
            std::size_t end = cut == std::u16string::npos ? folded.size() : cut;
            if (seen.insert(folded.substr(0, end)).second) {
                std::u16string part = folded.substr(start, end - start), written = e.name.substr(start, end - start);
                folder_parts &in = folders[folded.substr(0, start)];
                std::string folder = start == 0 ? "the application directory" : "'" + utf16_to_utf8(e.name.substr(0, start - 1)) + "'";
                auto refuse = [&](const std::u16string &alias, const std::u16string &other) {
                    throw failure(exit_bad_input, "'" + utf16_to_utf8(alias) + "' in " + folder +
                                                      " could be the short (8.3) name Windows gives '" + utf16_to_utf8(other) +
                                                      "' there, and would open that file; rename one of them");
                };
                if (could_be_short_name(part)) {
                    if (!in.long_part.empty()) refuse(written, in.long_part);
                    if (in.alias_part.empty()) in.alias_part = written;
                } else if (gets_short_name(part)) {
                    if (!in.alias_part.empty()) refuse(in.alias_part, written);
                    if (in.long_part.empty()) in.long_part = written;
                }
            }
            if (cut == std::u16string::npos) break;
            start = cut + 1;
        }
    }
}

// Low byte first, then a zero unit as terminator: "A" gives 41 00 00 00. The name cannot contain a
// zero unit itself, because windows_component_problem refuses control characters.
void append_u16le(std::string &out, const std::u16string &text) {
    for (char16_t unit : text) {
        out.push_back(static_cast<char>(unit & 0xFF));
        out.push_back(static_cast<char>(unit >> 8));
    }
    out.push_back('\0');
    out.push_back('\0');
}

void append_le32(std::string &out, std::uint32_t value) {
    unsigned char bytes[4];
    store_le32(bytes, value);
    out.append(reinterpret_cast<const char *>(bytes), sizeof bytes);
}
void append_le64(std::string &out, std::uint64_t value) {
    unsigned char bytes[8];
    store_le64(bytes, value);
    out.append(reinterpret_cast<const char *>(bytes), sizeof bytes);
}

// Reads the file through once for its checksum alone. The caller's buffer is overwritten, so it
// must hold nothing still needed.
std::uint32_t crc_of_file(const entry &e, std::vector<char> &buffer) {
    // A successful call does not reset errno, so it is cleared here to keep an earlier error from
    // passing as the reason for this one.
    errno = 0;
    std::ifstream in(e.source, std::ios::binary);
    if (!in) throw failure(exit_io, "cannot open '" + shown(e.source) + "' for reading" + system_reason());
    uLong crc = crc32(0L, Z_NULL, 0);
    std::uint64_t seen = 0;
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually comes up short and marks the stream as failed, yet its bytes
        // count. The loop therefore goes by gcount and not by the state of the stream.
        std::streamsize got = in.gcount();
        if (got <= 0) break;
        crc = crc32(crc, reinterpret_cast<const Bytef *>(buffer.data()), static_cast<uInt>(got));
        stop_if_interrupted();
        seen += static_cast<std::uint64_t>(got);
    }
    // The size was taken during the walk and already stands in the record header, so a file that
    // has since grown or shrunk cannot be packed under it.
    if (in.bad() || seen != e.size) throw failure(exit_io, "'" + shown(e.source) + "' changed while it was packed");
    return checksum_of_content(static_cast<std::uint32_t>(crc));
}

// The line on a terminal: files and bytes read, and what the compressor itself has taken in and put
// out (ZSTD_getFrameProgression), with the rate of its input. Its workers lag behind the reading, by a
// window and more at high levels, so figures of what was read alone would stand still while they work.
class progress_line {
public:
    progress_line(bool enabled, std::size_t files, std::uint64_t bytes)
        : enabled_(enabled && platform::stderr_is_terminal()), files_(files), bytes_(bytes),
          start_(std::chrono::steady_clock::now()) {}

    // Stores the figures without printing; they appear with the next update.
    void read(std::size_t files_done, std::uint64_t bytes_done) {
        files_done_ = files_done;
        bytes_done_ = bytes_done;
    }

    void update(const ZSTD_frameProgression &p, bool final = false) {
        if (!enabled_) return;
        auto now = std::chrono::steady_clock::now();
        // Prints at most five times a second, however often the compressor returns. The final call
        // is exempt, so the closing figures and the line break come out regardless.
        if (!final && now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        double seconds = std::chrono::duration<double>(now - start_).count();
        double rate = seconds > 0 ? static_cast<double>(p.consumed) / seconds / 1e6 : 0.0;
        // The carriage return rewrites the same line, and the blanks at the end cover what a
        // slightly longer earlier line left behind.
        std::fprintf(stderr, "\rpacking %zu/%zu files  read %.1f/%.1f MB  compressed %.1f -> %.1f MB  %.1f MB/s   ",
                     files_done_, files_, static_cast<double>(bytes_done_) / 1e6, static_cast<double>(bytes_) / 1e6,
                     static_cast<double>(p.consumed) / 1e6, static_cast<double>(p.produced) / 1e6, rate);
        if (final) std::fputc('\n', stderr);
        std::fflush(stderr);
    }

private:
    bool enabled_;
    std::size_t files_;
    std::uint64_t bytes_;
    std::size_t files_done_ = 0;
    std::uint64_t bytes_done_ = 0;
    std::chrono::steady_clock::time_point start_, last_{};
};

// Passes the block on, and takes its CRC-32 and its SHA-256 on the way.
class crc_sink final : public block_sink {
public:
    explicit crc_sink(block_sink &next) : next_(next) {}
    void write(std::span<const unsigned char> data) override {
        crc_ = crc32_of(data, crc_);
        digest_.update(data);
        next_.write(data);
    }
    void progress(std::uint64_t consumed, std::uint64_t total) override { next_.progress(consumed, total); }
    std::uint32_t crc() const { return crc_; }
    sha256::digest digest() { return digest_.finish(); }

private:
    block_sink &next_;
    std::uint32_t crc_ = 0;
    sha256 digest_;
};

// Compresses one frame from successive writes. The last write must use ZSTD_e_end, and written()
// is the full frame size only after that write has returned.
class frame_writer {
public:
    frame_writer(block_sink &out, const pack_options &options, int window_log, std::uint64_t stream_bytes,
                 progress_line &progress)
        : out_(out), stream_bytes_(stream_bytes), progress_(progress), context_(ZSTD_createCCtx(), ZSTD_freeCCtx), buffer_(ZSTD_CStreamOutSize()) {
        if (!context_) throw failure(exit_io, "out of memory");
        // hardware_concurrency may return 0 when the count is unknown; the minimum of 1 still
        // leaves one worker.
        int threads = options.threads > 0 ? options.threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        set(ZSTD_c_compressionLevel, options.level);
        set(ZSTD_c_windowLog, window_log);
        // The launcher needs no content size, checksum or dictionary in the header; leaving the
        // content size out also keeps the decoder from holding the whole content at once.
        set(ZSTD_c_contentSizeFlag, 0);
        set(ZSTD_c_checksumFlag, 0);
        set(ZSTD_c_dictIDFlag, 0);
        set(ZSTD_c_nbWorkers, threads);
        // Zero means no limit, and max_written_ then stays 0. A limit too small for the magic and
        // the 16 bytes becomes 1 instead, because 0 would switch the check off.
        if (options.max_block_bytes != 0) {
            // The magic comes before the frame, and the fill and the count after it.
            max_written_ = options.max_block_bytes > payload_magic_size + 16 ? options.max_block_bytes - payload_magic_size - 16 : 1;
            too_big_message_ = options.too_big_message;
        }
    }

    // The progress line is told after every step of the compressor: a step returns as its workers
    // finish a piece, so the line moves while they work through what was read before.
    void write(const void *data, std::size_t size, ZSTD_EndDirective mode = ZSTD_e_continue) {
        ZSTD_inBuffer input{data, size, 0};
        for (;;) {
            // The output buffer starts empty on each pass, as its content has gone to the sink by
            // then, whereas input keeps its position until the data is used up.
            ZSTD_outBuffer output{buffer_.data(), buffer_.size(), 0};
            std::size_t left = ZSTD_compressStream2(context_.get(), &output, &input, mode);
            if (ZSTD_isError(left)) throw failure(exit_io, std::string("compression failed: ") + ZSTD_getErrorName(left));
            written_ += output.pos;
            // Known as soon as the compressed output passes it, not after the whole compression.
            if (max_written_ != 0 && written_ > max_written_) throw failure(exit_bad_input, too_big_message_);
            ZSTD_frameProgression progression = ZSTD_getFrameProgression(context_.get());
            // Both figures count uncompressed bytes of the record stream, so their ratio tells how
            // far the compressor has come.
            out_.progress(progression.consumed, stream_bytes_);
            // A step may yield no output while the workers are busy, so the sink can be handed an
            // empty span.
            out_.write(std::span(buffer_).first(output.pos));
            progress_.update(progression);
            stop_if_interrupted();
            // While the stream goes on, it is enough that the input was taken in; compressed bytes
            // may stay in the context for a later call. At the end, zero left means the frame is
            // closed and flushed. An empty file is done after one pass.
            bool done = mode == ZSTD_e_end ? left == 0 : input.pos == input.size;
            if (done) return;
        }
    }

    ~frame_writer() {
        // Freeing the context waits for its workers to finish the jobs they hold (half a minute at a
        // high level). After an interruption nobody wants those: the process ends right after.
        if (interrupted_now()) (void)context_.release();
    }
    frame_writer(const frame_writer &) = delete;
    frame_writer &operator=(const frame_writer &) = delete;

    std::uint64_t written() const { return written_; }
    ZSTD_frameProgression progression() const { return ZSTD_getFrameProgression(context_.get()); }

private:
    // A value zstd refuses is reported as a usage error, since level, window and thread count can
    // come from the options.
    void set(ZSTD_cParameter parameter, int value) {
        std::size_t result = ZSTD_CCtx_setParameter(context_.get(), parameter, value);
        if (ZSTD_isError(result)) {
            throw failure(exit_usage, std::string("compression setting refused: ") + ZSTD_getErrorName(result));
        }
    }

    // The sink and the progress line are held by reference and must outlive the writer; pack_app
    // declares both before it.
    block_sink &out_;
    std::uint64_t stream_bytes_;
    progress_line &progress_;
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context_;
    std::vector<unsigned char> buffer_;
    // Compressed bytes of the frame so far, without magic, fill or count.
    std::uint64_t written_ = 0;
    std::uint64_t max_written_ = 0;
    std::string too_big_message_;
};
}  // namespace

std::vector<entry> collect_entries(const fs::path &app_dir, const std::string &main) {
    return collect_tree(app_dir, main).entries;
}

app_tree collect_tree(const fs::path &app_dir, const std::string &main, const std::vector<exclude_pattern> &exclude) {
    std::error_code ec;
    if (!fs::is_directory(app_dir, ec)) throw failure(exit_bad_input, "'" + shown(app_dir) + "' is not a directory");
    walker w{app_dir, fs::canonical(app_dir, ec), {}, {}, {}, &exclude, std::vector<bool>(exclude.size()), {}, {}};
    w.walk(app_dir, u"");

    std::u16string main_name = main_entry_name(main);
    auto main_it = std::find_if(w.entries.begin(), w.entries.end(), [&](const entry &e) { return e.name == main_name; });
    if (main_it == w.entries.end()) {
        std::string relative = main;
        std::replace(relative.begin(), relative.end(), '\\', '/');
        // The file itself, or a folder it lies in, may be what a pattern left out.
        for (std::string at = relative; !at.empty();) {
            if (const exclude_pattern *by = excluding_pattern(exclude, at, at != relative)) {
                throw failure(exit_usage, "the main file '" + main + "' is left out by --exclude '" + printable(by->text) + "'");
            }
            std::size_t cut = at.find_last_of('/');
            at.resize(cut == std::string::npos ? 0 : cut);
        }
        throw failure(exit_bad_input, "the main file '" + main + "' is not a file in '" + shown(app_dir) + "'");
    }
    check_case_clashes(w.entries);
    check_short_name_aliases(w.entries);
    if (w.entries.size() > payload_records_max) {
        throw failure(exit_bad_input, "'" + shown(app_dir) + "' holds " + std::to_string(w.entries.size()) +
                                          " files; a launcher unpacks at most " + std::to_string(payload_records_max));
    }
    // Started from the target directory, whatever its path: a name that leaves no room for one fails
    // every start.
    if (main_name.size() > main_program_name_max_units) {
        throw failure(exit_bad_input, "the main file '" + main + "' has a name of " + std::to_string(main_name.size()) +
                                          " UTF-16 units; with any target folder before it, its path passes the " +
                                          std::to_string(main_program_path_max_units) + " Windows starts a program from");
    }
    entry main_entry = *main_it;
    w.entries.erase(main_it);
    std::sort(w.entries.begin(), w.entries.end(), [](const entry &a, const entry &b) { return a.name < b.name; });
    w.entries.insert(w.entries.begin(), main_entry);
    app_tree tree{std::move(w.entries), std::move(w.empty_directories), std::move(w.outside_links), 0, {}, std::move(w.excluded)};
    for (std::size_t i = 0; i < exclude.size(); ++i) {
        if (!w.pattern_used[i]) tree.excluded.unused.push_back(exclude[i].text);
    }
    tree.copies = find_copies(tree.entries);
    std::sort(tree.empty_directories.begin(), tree.empty_directories.end());
    std::sort(tree.outside_links.begin(), tree.outside_links.end(),
              [](const outside_link &a, const outside_link &b) { return a.name < b.name; });
    for (const entry &e : tree.entries) tree.longest_name = std::max(tree.longest_name, e.name.size());
    return tree;
}

// Names at most three directories, so that five give "5 empty directories of the application (a,
// b, c, ...)". An empty list would still yield a sentence, so the caller has to check for one.
std::string empty_directories_note(const std::vector<std::u16string> &empty) {
    std::string list;
    for (std::size_t i = 0; i < empty.size() && i < 3; ++i) list += (i ? ", " : "") + printable(empty[i]);
    if (empty.size() > 3) list += ", ...";
    return std::to_string(empty.size()) + " empty director" + (empty.size() == 1 ? "y" : "ies") +
           " of the application (" + list + ") will not be unpacked: the payload holds files only";
}

std::string copies_note(const std::vector<second_copy> &copies) {
    std::uint64_t bytes = 0;
    std::string list;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        bytes += copies[i].size;
        if (i < 3) list += (i ? ", " : "") + printable(copies[i].name) + " = " + printable(copies[i].first);
    }
    if (copies.size() > 3) list += ", and " + std::to_string(copies.size() - 3) + " more";
    bool all_same_file = std::all_of(copies.begin(), copies.end(), [](const second_copy &c) { return c.same_file; });
    bool no_same_file = std::none_of(copies.begin(), copies.end(), [](const second_copy &c) { return c.same_file; });
    bool one = copies.size() == 1;
    std::string what = all_same_file ? (one ? "a further name of a file packed already (a hard link or link)"
                                            : "further names of files packed already (hard links or links)")
                       : no_same_file ? (one ? "a copy of another file of the application (the same content)"
                                             : "copies of other files of the application (the same content)")
                                      : "further names (hard links or links) or copies of other files of the application";
    return std::to_string(copies.size()) + (one ? " file is " : " files are ") + what + ", unpacked once per name: " +
           (one ? "it adds " : "they add ") + size_text(bytes) + " before compression (" + list +
           "); --exclude leaves out what the application does not need";
}

std::string exclusions_note(const exclusions &excluded) {
    std::string note;
    if (excluded.files + excluded.folders > 0) {
        std::string list;
        for (std::size_t i = 0; i < excluded.examples.size(); ++i) list += (i ? ", " : "") + printable(excluded.examples[i]);
        if (excluded.files + excluded.folders > excluded.examples.size()) list += ", ...";
        std::vector<std::string> parts;
        if (excluded.files > 0) {
            parts.push_back(std::to_string(excluded.files) + (excluded.files == 1 ? " file (" : " files (") +
                            size_text(excluded.bytes) + ")");
        }
        if (excluded.folders > 0) {
            parts.push_back(std::to_string(excluded.folders) + (excluded.folders == 1 ? " folder" : " folders") +
                            " with all they hold");
        }
        note = "--exclude left out " + parts[0] + (parts.size() > 1 ? " and " + parts[1] : "") + " (" + list + ")";
    }
    if (!excluded.unused.empty()) {
        std::string list;
        for (std::size_t i = 0; i < excluded.unused.size(); ++i) list += (i ? "', '" : "") + printable(excluded.unused[i]);
        note += std::string(note.empty() ? "" : "; ") + "--exclude '" + list + "' matched nothing";
    }
    return note;
}

// Shows the first three links with their destinations and counts the others: five links end in ",
// and 2 more".
std::string outside_links_note(const std::vector<outside_link> &links) {
    std::string list;
    for (std::size_t i = 0; i < links.size() && i < 3; ++i) {
        list += (i ? ", " : "") + printable(links[i].name) + " -> " + shown(links[i].destination);
    }
    if (links.size() > 3) list += ", and " + std::to_string(links.size() - 3) + " more";
    return std::to_string(links.size()) + (links.size() == 1 ? " link leads" : " links lead") +
           " outside the application directory; what they lead to is packed as a copy (" + list + ")";
}

int window_log_for(std::uint64_t stream_bytes) {
    // Grows until the window covers the stream or reaches default_window_log. A stream of 5000
    // bytes needs 2^13 = 8192, so the result is 13 if the cap allows it. A larger window would
    // cost memory in the decoder and find no more matches.
    int log = 10;  // zstd's smallest window
    while (log < default_window_log && (std::uint64_t{1} << log) < stream_bytes) ++log;
    return log;
}

namespace {
// Must match the records pack_app writes: the name with its terminator, 8 bytes of size, 4 of
// checksum, the content, and 2 bytes of end mark. A 10-byte file "a.txt" takes 12 + 12 + 10 = 34
// bytes, so the stream has 36.
std::uint64_t record_stream_bytes(const std::vector<entry> &entries) {
    std::uint64_t bytes = 2;
    for (const entry &e : entries) bytes += 2 * (e.name.size() + 1) + 12 + e.size;
    return bytes;
}
}  // namespace

// An upper estimate made before compressing, with ample slack: a stream of 128 MiB gives 128 + 1 +
// 1 = 130 MiB.
std::uint64_t block_bound(const app_tree &tree) {
    std::uint64_t stream = record_stream_bytes(tree.entries);
    // Stored blocks cost 3 bytes per 128 KiB; the frame header, magic, fill and count a few dozen.
    return stream + stream / 128 + (std::uint64_t{1} << 20);
}

pack_result pack_app(const pack_options &options, block_sink &sink, const app_tree *tree) {
    std::optional<app_tree> walked;
    const app_tree &collected = tree != nullptr ? *tree : walked.emplace(collect_tree(options.app_dir, options.main, options.exclude));
    const std::vector<entry> &entries = collected.entries;
    const std::uint64_t stream_bytes = record_stream_bytes(entries);
    std::uint64_t content_bytes = 0;
    for (const entry &e : entries) content_bytes += e.size;
    pack_result result;
    result.empty_directories = collected.empty_directories;
    result.outside_links = collected.outside_links;
    result.copies = collected.copies;
    result.excluded = collected.excluded;
    result.files = entries.size();
    result.content_bytes = content_bytes;
    result.window_log = options.window_log > 0 ? options.window_log : window_log_for(stream_bytes);
    if (result.window_log > max_window_log) throw failure(exit_usage, "the launcher cannot decode a window above 2^27");

    crc_sink out(sink);
    out.write(std::span(payload_magic, payload_magic_size));

    progress_line progress(options.progress, entries.size(), content_bytes);
    std::vector<char> buffer(io_chunk);
    std::uint64_t done_bytes = 0;
    {
        frame_writer frame(out, options, result.window_log, stream_bytes, progress);
        std::size_t done_files = 0;
        for (const entry &e : entries) {
            std::string header;
            append_u16le(header, e.name);
            append_le64(header, e.size);
            if (e.size <= buffer.size()) {
                // A file that fits the buffer is read once: checksum and content from the same bytes.
                std::ifstream in(e.source, std::ios::binary);
                if (!in.read(buffer.data(), static_cast<std::streamsize>(e.size)) || in.peek() != EOF) {
                    throw failure(exit_io, "'" + shown(e.source) + "' changed while it was packed");
                }
                uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(buffer.data()),
                                  static_cast<uInt>(e.size));
                append_le32(header, checksum_of_content(static_cast<std::uint32_t>(crc)));
                frame.write(header.data(), header.size());
                frame.write(buffer.data(), static_cast<std::size_t>(e.size));
                done_bytes += e.size;
                ++done_files;
                progress.read(done_files, done_bytes);
                continue;
            }
            append_le32(header, crc_of_file(e, buffer));
            frame.write(header.data(), header.size());
            std::ifstream in(e.source, std::ios::binary);
            std::uint64_t left = e.size;
            while (left > 0) {
                std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
                if (!in.read(buffer.data(), static_cast<std::streamsize>(piece))) {
                    throw failure(exit_io, "'" + shown(e.source) + "' changed while it was packed");
                }
                frame.write(buffer.data(), piece);
                left -= piece;
                done_bytes += piece;
                progress.read(done_files, done_bytes);
            }
            ++done_files;
            progress.read(done_files, done_bytes);
        }
        const char end_mark[2] = {0, 0};
        frame.write(end_mark, 2, ZSTD_e_end);
        progress.update(frame.progression(), true);

        std::uint64_t before_fill = payload_magic_size + frame.written();
        std::string trailer(fill_after(static_cast<std::size_t>(before_fill)), '\0');
        append_le64(trailer, before_fill + trailer.size());
        out.write(std::span(reinterpret_cast<const unsigned char *>(trailer.data()), trailer.size()));
        result.block_bytes = before_fill + trailer.size();
        result.block_crc = out.crc();
        result.block_digest = out.digest();
    }
    return result;
}

pack_result pack_app(const pack_options &options, const fs::path &output, const app_tree *tree) {
    // Written beside the target and renamed at the end, so a failed run never leaves half a block.
    output_file out(output);
    // Adapts the output file to the sink interface, so that this overload shares all the packing
    // with the one above.
    struct file_sink final : block_sink {
        output_file &file;
        explicit file_sink(output_file &f) : file(f) {}
        void write(std::span<const unsigned char> data) override { file.write(data); }
    } sink(out);
    pack_result result = pack_app(options, sink, tree);
    // Reached only when packing has succeeded; an exception from pack_app leaves before it.
    out.commit();
    return result;
}

}  // namespace torvex
