#include "files.h"

#include "errors.h"
#include "interrupt.h"
#include "platform.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace torvex {

std::string system_reason() {
    int error = errno;
    return error != 0 ? std::string(": ") + std::strerror(error) : std::string();
}

namespace {
std::string lost_pages_message(const fs::path &path) {
    // Built by appending: GCC 12 warns about "'" + std::string (a false -Wrestrict).
    std::string message = platform::display(path);
    message.insert(message.begin(), '\'');
    message += "' could no longer be read: it shrank or its medium went away while torvex read it";
    return message;
}
}  // namespace

std::vector<unsigned char> read_file(const fs::path &path) {
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw failure(exit_io, "cannot open '" + platform::display(path) + "' for reading" + system_reason());
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size < 0) throw failure(exit_io, "cannot read '" + platform::display(path) + "'");
    std::vector<unsigned char> data(static_cast<std::size_t>(size));
    if (size > 0 && !in.read(reinterpret_cast<char *>(data.data()), size)) {
        throw failure(exit_io, "cannot read '" + platform::display(path) + "'");
    }
    return data;
}

#ifdef _WIN32
mapped_file::mapped_file(const fs::path &path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) throw failure(exit_io, "cannot open '" + platform::display(path) + "' for reading");
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        throw failure(exit_bad_input, "'" + platform::display(path) + "' is not a file but a pipe or a device");
    }
    LARGE_INTEGER size{};
    GetFileSizeEx(file, &size);
    size_ = static_cast<std::size_t>(size.QuadPart);
    if (size_ > 0) {
        mapping_ = CreateFileMappingW(file, NULL, PAGE_READONLY, 0, 0, NULL);
        if (mapping_ != nullptr) data_ = static_cast<const unsigned char *>(MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0));
    }
    CloseHandle(file);
    if (size_ > 0 && data_ == nullptr) {
        if (mapping_ != nullptr) CloseHandle(mapping_);
        throw failure(exit_io, "cannot read '" + platform::display(path) + "'");
    }
    if (data_ != nullptr) watch_mapping(data_, size_, lost_pages_message(path));
}

mapped_file::~mapped_file() {
    unwatch_mapping(data_);
    if (data_ != nullptr) UnmapViewOfFile(data_);
    if (mapping_ != nullptr) CloseHandle(mapping_);
}
#else
mapped_file::mapped_file(const fs::path &path) {
    errno = 0;
    // Without O_NONBLOCK, opening a FIFO waits for a writer, for ever; what is not a regular file is
    // refused right after the open, before anything is read.
    int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (file < 0) throw failure(exit_io, "cannot open '" + platform::display(path) + "' for reading" + system_reason());
    struct stat st {};
    if (fstat(file, &st) != 0) {
        std::string reason = system_reason();
        close(file);
        throw failure(exit_io, "cannot read '" + platform::display(path) + "'" + reason);
    }
    if (!S_ISREG(st.st_mode)) {
        close(file);
        throw failure(exit_bad_input, "'" + platform::display(path) + "' is not a file but " +
                                          (S_ISDIR(st.st_mode) ? "a directory" : "a pipe, socket or device"));
    }
    size_ = static_cast<std::size_t>(st.st_size);
    if (size_ > 0) {
        void *at = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, file, 0);
        if (at == MAP_FAILED) {
            std::string reason = system_reason();
            close(file);
            throw failure(exit_io, "cannot read '" + platform::display(path) + "'" + reason);
        }
        data_ = static_cast<const unsigned char *>(at);
        watch_mapping(data_, size_, lost_pages_message(path));
    }
    close(file);
}

mapped_file::~mapped_file() {
    unwatch_mapping(data_);
    if (data_ != nullptr) munmap(const_cast<unsigned char *>(data_), size_);
}
#endif

output_file::output_file(const fs::path &path) : path_(path), partial_(path) {
    partial_ += ".partial";
    errno = 0;
    out_.open(partial_, std::ios::binary | std::ios::trunc);
    if (!out_) {
        std::string reason = system_reason();
        std::error_code ec;
        bool no_directory = !fs::is_directory(path.has_parent_path() ? path.parent_path() : fs::path("."), ec);
        throw failure(exit_io, "cannot create '" + platform::display(path) + "'" +
                                   (no_directory ? ": its directory does not exist" : reason));
    }
    remove_on_fault(partial_);
}

output_file::~output_file() {
    keep_on_fault(partial_);
    if (committed_) return;
    out_.close();
    std::error_code ignored;
    fs::remove(partial_, ignored);
}

void output_file::check() {
    if (!out_) {
        std::string reason = system_reason();
        throw failure(exit_io, "cannot write '" + platform::display(path_) + "'" + (reason.empty() ? " (disk full?)" : reason));
    }
}

std::uint32_t crc32_of(std::span<const unsigned char> data, std::uint32_t crc) {
    // zlib takes 32-bit lengths: larger data goes in pieces.
    // Pieces small enough that an interruption is seen within a moment on a block of gigabytes.
    constexpr std::size_t piece = std::size_t{64} << 20;
    uLong value = crc;
    for (std::size_t at = 0; at < data.size(); at += piece) {
        if (at != 0) stop_if_interrupted();
        value = crc32(value, data.data() + at, static_cast<uInt>(std::min(piece, data.size() - at)));
    }
    return static_cast<std::uint32_t>(value);
}

void output_file::write(const void *data, std::size_t size) {
    stop_if_interrupted();
    out_.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
    written_ += size;
    crc_ = crc32_of({static_cast<const unsigned char *>(data), size}, crc_);
    check();
}

void output_file::write(std::span<const unsigned char> data) { write(data.data(), data.size()); }

void output_file::overwrite(std::uint64_t offset, std::span<const unsigned char> data) {
    std::streampos end = out_.tellp();
    out_.seekp(static_cast<std::streamoff>(offset));
    out_.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    out_.seekp(end);
    check();
}

void output_file::commit() {
    out_.close();
    check();
    keep_on_fault(partial_);
    std::error_code ec;
    fs::rename(partial_, path_, ec);
    if (ec) throw failure(exit_io, "cannot write '" + platform::display(path_) + "': " + ec.message());
    committed_ = true;
}

}  // namespace torvex
