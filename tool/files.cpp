#include "files.h"

#include "errors.h"
#include "interrupt.h"
#include "platform.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace torvex {

// Empty when errno is 0. Callers set errno to 0 before the system call, so that a value left from
// earlier work is not shown as the reason.
std::string system_reason() {
    int error = errno;
    return error != 0 ? std::string(": ") + std::strerror(error) : std::string();
}

namespace {
// The path in quotes, for messages (appended piece by piece: GCC 12 warns about "'" + std::string, a
// false -Wrestrict).
std::string quoted(const fs::path &path) {
    std::string text = platform::display(path);
    text.insert(text.begin(), '\'');
    text += '\'';
    return text;
}
}  // namespace

#ifdef _WIN32
std::string windows_reason(unsigned long error) {
    wchar_t *text = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  NULL, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t *>(&text), 0, NULL);
    std::wstring said = length > 0 && text != nullptr ? std::wstring(text, length) : std::wstring();
    if (text != nullptr) LocalFree(text);
    while (!said.empty() && (said.back() == L'\r' || said.back() == L'\n' || said.back() == L' ' || said.back() == L'.')) {
        said.pop_back();
    }
    std::string number = "Windows error " + std::to_string(error);
    return said.empty() ? ": " + number : ": " + platform::display(fs::path(said)) + " (" + number + ")";
}

namespace {
// Whether a running process was started from this very file (compared by identity, not by path text:
// a short name, another letter case or a second drive letter lead to the same file).
std::optional<DWORD> process_running(const fs::path &path) {
    platform::file_info wanted = platform::inspect(path);
    if (wanted.kind != platform::file_info::regular) return std::nullopt;
    std::vector<DWORD> ids(4096);
    DWORD bytes = 0;
    if (!K32EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes)) return std::nullopt;
    ids.resize(bytes / sizeof(DWORD));
    for (DWORD id : ids) {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
        if (process == NULL) continue;
        std::vector<wchar_t> image(32768);
        DWORD size = static_cast<DWORD>(image.size());
        bool named = QueryFullProcessImageNameW(process, 0, image.data(), &size) != 0;
        CloseHandle(process);
        if (!named) continue;
        platform::file_info seen = platform::inspect(fs::path(std::wstring(image.data(), size)));
        if (seen.kind == platform::file_info::regular && seen.identity == wanted.identity) return id;
    }
    return std::nullopt;
}

std::string in_use_message(const fs::path &path, DWORD error) {
    return quoted(path) + " is in use by another program, which holds it open against being replaced" +
           windows_reason(error) + ": close that program, or build to another output";
}

std::string running_message(const fs::path &path, DWORD process) {
    return quoted(path) + " is running (process " + std::to_string(process) +
           "): Windows replaces no program while it runs; end it, or build to another output";
}
}  // namespace
#endif

void check_output_replaceable(const fs::path &path) {
    std::string shown = quoted(path);
#ifdef _WIN32
    // Opened without any access, only to ask what it is: a device (NUL, CON, COM1) opens as one too.
    HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (file == INVALID_HANDLE_VALUE) return;  // nothing there yet; a missing folder is named when the file is made
    DWORD type = GetFileType(file);
    BY_HANDLE_FILE_INFORMATION info{};
    bool known = type == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    if (type != FILE_TYPE_DISK) {
        throw failure(exit_usage, shown + " is a device or a pipe, not a file: torvex writes only a file of its own or "
                                          "replaces a regular file");
    }
    if (known && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        throw failure(exit_usage, shown + " is a directory; give the output's file name");
    }
    if (std::optional<DWORD> process = process_running(path)) throw failure(exit_io, running_message(path, *process));
    // Replacing a file takes delete access to it: a program that holds it open without sharing that
    // would make the final rename fail after all the compressing.
    HANDLE replace = CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (replace == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) throw failure(exit_io, in_use_message(path, error));
        throw failure(exit_io, "cannot replace " + shown + windows_reason(error));
    }
    CloseHandle(replace);
#else
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return;  // nothing there (or a link to nothing, which the rename replaces)
    if (S_ISDIR(st.st_mode)) throw failure(exit_usage, shown + " is a directory; give the output's file name");
    if (!S_ISREG(st.st_mode)) {
        const char *what = S_ISFIFO(st.st_mode) ? "a FIFO (a named pipe)" : S_ISSOCK(st.st_mode) ? "a socket" : "a device";
        throw failure(exit_usage, shown + " is " + what + ", not a file: torvex writes only a file of its own or replaces "
                                          "a regular file, never the system's node");
    }
#endif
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
    if (file == INVALID_HANDLE_VALUE) {
        throw failure(exit_io, "cannot open '" + platform::display(path) + "' for reading" + windows_reason(GetLastError()));
    }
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
    DWORD error = GetLastError();
    CloseHandle(file);
    if (size_ > 0 && data_ == nullptr) {
        if (mapping_ != nullptr) CloseHandle(mapping_);
        throw failure(exit_io, "cannot read '" + platform::display(path) + "'" + windows_reason(error));
    }
    if (data_ != nullptr) watch_mapping(data_, size_, lost_pages_message(path));
}

mapped_file::~mapped_file() {
    // The watch ends before the view is unmapped; afterwards the same addresses may be given to
    // something else.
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
        // The reason is taken before close, which may change errno.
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
    // mmap refuses a length of 0, so an empty file is left with a null data_.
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
    // The mapping stays valid after its descriptor is closed.
    close(file);
}

mapped_file::~mapped_file() {
    unwatch_mapping(data_);
    if (data_ != nullptr) munmap(const_cast<unsigned char *>(data_), size_);
}
#endif

namespace {
// Bytes gathered before a write: the compressor hands over pieces of a few hundred kilobytes, and the
// image's parts are small.
constexpr std::size_t pending_limit = std::size_t{1} << 20;

std::string partial_in_use(const fs::path &path, const fs::path &partial) {
    return "another torvex is writing '" + platform::display(path) + "' (its '" + platform::display(partial.filename()) +
           "' is open): wait for it to end, or build to another output";
}

std::string not_ours(const fs::path &path, const fs::path &partial, const char *what) {
    return "cannot create '" + platform::display(path) + "': '" + platform::display(partial) + "' is " + what +
           ", not a file torvex left; remove it, or build to another output";
}

[[noreturn]] void cannot_create(const fs::path &path, const std::string &reason) {
    std::error_code ec;
    bool no_directory = !fs::is_directory(path.has_parent_path() ? path.parent_path() : fs::path("."), ec);
    throw failure(exit_io, "cannot create '" + platform::display(path) + "'" +
                               (no_directory ? ": its directory does not exist" : reason));
}
}  // namespace

#ifdef _WIN32
output_file::output_file(const fs::path &path) : path_(path), partial_(path) {
    partial_ += ".partial";
    // Shared with nobody while it is open: a second torvex writing the same output cannot open it,
    // and nothing can remove or rename it under this one. DELETE access lets it be renamed or removed
    // through this handle, so no other program can step in between closing and renaming.
    HANDLE file = CreateFileW(partial_.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, NULL, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) throw failure(exit_io, partial_in_use(path, partial_));
        if (error == ERROR_ACCESS_DENIED && fs::is_directory(partial_)) throw failure(exit_io, not_ours(path, partial_, "a directory"));
        cannot_create(path, windows_reason(error));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) {
        DWORD error = GetLastError();
        CloseHandle(file);
        cannot_create(path, windows_reason(error));
    }
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(file);
        throw failure(exit_io, not_ours(path, partial_, "a link"));
    }
    // A file with other names is someone's file too: emptying it would empty theirs.
    if (info.nNumberOfLinks > 1) {
        CloseHandle(file);
        throw failure(exit_io, not_ours(path, partial_, "a file with other names (a hard link)"));
    }
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(file, zero, NULL, FILE_BEGIN) || !SetEndOfFile(file)) {
        DWORD error = GetLastError();
        CloseHandle(file);
        cannot_create(path, ": it cannot be emptied" + windows_reason(error));
    }
    handle_ = file;
    remove_on_fault(partial_);
}

output_file::~output_file() {
    keep_on_fault(partial_);
    if (committed_ || handle_ == nullptr) return;
    // Removed through the handle: the file removed is the one this torvex wrote, whatever else
    // happens to the name meanwhile.
    FILE_DISPOSITION_INFO dispose{TRUE};
    // This marks the file for deletion, and it goes away when the handle is closed.
    SetFileInformationByHandle(handle_, FileDispositionInfo, &dispose, sizeof dispose);
    CloseHandle(handle_);
}

void output_file::put(std::uint64_t offset, const unsigned char *data, std::size_t size) {
    while (size > 0) {
        // The offset travels with each call, split into two 32-bit halves: 0x123456789 becomes
        // Offset 0x23456789 and OffsetHigh 1. Pieces of at most 1 GiB fit the 32-bit count, and
        // the loop carries on after a partial write.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)), done = 0;
        if (!WriteFile(handle_, data, piece, &done, &at) || done == 0) write_failed();
        data += done;
        size -= done;
        offset += done;
    }
}

void output_file::get(std::uint64_t offset, unsigned char *data, std::size_t size) {
    while (size > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)), done = 0;
        if (!ReadFile(handle_, data, piece, &done, &at) || done == 0) {
            throw failure(exit_io, "cannot read back '" + platform::display(partial_) + "'" + windows_reason(GetLastError()));
        }
        data += done;
        size -= done;
        offset += done;
    }
}

void output_file::commit() {
    flush();
    std::wstring target = fs::absolute(path_).wstring();
    std::vector<unsigned char> rename(sizeof(FILE_RENAME_INFO) + (target.size() + 1) * sizeof(wchar_t), 0);
    auto *info = reinterpret_cast<FILE_RENAME_INFO *>(rename.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = NULL;
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::copy(target.begin(), target.end(), info->FileName);
    if (!SetFileInformationByHandle(handle_, FileRenameInfo, info, static_cast<DWORD>(rename.size()))) {
        DWORD error = GetLastError();
        // Started or opened since the check before packing: said as that check says it.
        if (std::optional<DWORD> process = process_running(path_)) throw failure(exit_io, running_message(path_, *process));
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) throw failure(exit_io, in_use_message(path_, error));
        throw failure(exit_io, "cannot write '" + platform::display(path_) + "'" + windows_reason(error));
    }
    keep_on_fault(partial_);
    committed_ = true;
    CloseHandle(handle_);
    handle_ = nullptr;
}
#else
output_file::output_file(const fs::path &path) : path_(path), partial_(path) {
    partial_ += ".partial";
    // A link under the partial name is not followed (it would make torvex empty whatever it leads
    // to). The open file is locked before it is emptied: a torvex that holds it is writing it now,
    // while one killed outright held its lock only as long as it lived.
    for (int attempt = 0;; ++attempt) {
        errno = 0;
        int fd = open(partial_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0666);
        if (fd < 0) {
            if (errno == ELOOP) throw failure(exit_io, not_ours(path, partial_, "a link"));
            if (errno == EISDIR) throw failure(exit_io, not_ours(path, partial_, "a directory"));
            cannot_create(path, system_reason());
        }
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            throw failure(exit_io, not_ours(path, partial_, "not a plain file"));
        }
        // A file with other names is someone's file too: emptying it would empty theirs.
        if (st.st_nlink > 1) {
            close(fd);
            throw failure(exit_io, not_ours(path, partial_, "a file with other names (a hard link)"));
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int error = errno;
            close(fd);
            if (error == EWOULDBLOCK) throw failure(exit_io, partial_in_use(path, partial_));
            errno = error;
            cannot_create(path, ": it cannot be locked" + system_reason());
        }
        // The holder may have removed or renamed the file between the open and the lock: then the
        // file locked is no longer the one under the name, and the name is opened again.
        struct stat named {};
        if (stat(partial_.c_str(), &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino) {
            if (ftruncate(fd, 0) != 0) {
                std::string reason = system_reason();
                close(fd);
                cannot_create(path, ": it cannot be emptied" + reason);
            }
            fd_ = fd;
            break;
        }
        close(fd);
        if (attempt >= 10) throw failure(exit_io, partial_in_use(path, partial_));
    }
    remove_on_fault(partial_);
}

output_file::~output_file() {
    keep_on_fault(partial_);
    // Negative after commit, which has already closed the file.
    if (fd_ < 0) return;
    // Removed while still locked: the name is this torvex's until then.
    if (!committed_) unlink(partial_.c_str());
    close(fd_);
}

void output_file::put(std::uint64_t offset, const unsigned char *data, std::size_t size) {
    while (size > 0) {
        errno = 0;
        ssize_t done = pwrite(fd_, data, std::min<std::size_t>(size, std::size_t{1} << 30), static_cast<off_t>(offset));
        // A signal that arrives before any byte is written is no failure, and the same piece is
        // tried again. A result of 0 does count as one, or the loop could run for ever.
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) write_failed();
        data += done;
        size -= static_cast<std::size_t>(done);
        offset += static_cast<std::uint64_t>(done);
    }
}

void output_file::get(std::uint64_t offset, unsigned char *data, std::size_t size) {
    while (size > 0) {
        errno = 0;
        ssize_t done = pread(fd_, data, std::min<std::size_t>(size, std::size_t{1} << 30), static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) throw failure(exit_io, "cannot read back '" + platform::display(partial_) + "'" + system_reason());
        data += done;
        size -= static_cast<std::size_t>(done);
        offset += static_cast<std::uint64_t>(done);
    }
}

void output_file::commit() {
    flush();
    // Again right before the rename, which would put the launcher in place of whatever the name now
    // is: a device or FIFO made there while torvex packed stays.
    check_output_replaceable(path_);
    errno = 0;
    if (rename(partial_.c_str(), path_.c_str()) != 0) {
        throw failure(exit_io, "cannot write '" + platform::display(path_) + "'" + system_reason());
    }
    keep_on_fault(partial_);
    committed_ = true;
    if (close(fd_) != 0) {
        fd_ = -1;
        write_failed();
    }
    fd_ = -1;
}
#endif

void output_file::resize(std::uint64_t size) {
    // Pending bytes go out first; written after the change of size, they could make the file
    // longer again. position_ is not moved, so a caller that cuts the file and goes on writing
    // must seek.
    flush();
#ifdef _WIN32
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(handle_, at, NULL, FILE_BEGIN) || !SetEndOfFile(handle_)) write_failed();
#else
    errno = 0;
    if (ftruncate(fd_, static_cast<off_t>(size)) != 0) write_failed();
#endif
    end_ = size;
}

void output_file::write_failed() {
#ifdef _WIN32
    DWORD error = GetLastError();
    std::string reason = error != 0 ? windows_reason(error) : std::string();
#else
    std::string reason = system_reason();
#endif
    throw failure(exit_io, "cannot write '" + platform::display(path_) + "'" + (reason.empty() ? " (disk full?)" : reason));
}

void output_file::flush() {
    if (pending_.empty()) return;
    put(pending_at_, pending_.data(), pending_.size());
    // Cleared after put has returned, so pending bytes are not dropped when it throws.
    pending_.clear();
}

// `crc` is the value so far: passing the result for one part when calling for the next gives the
// CRC of both together. Empty data returns it unchanged. 150 MiB are taken as 64, 64 and 22 MiB.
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
    const auto *bytes = static_cast<const unsigned char *>(data);
    if (pending_.empty()) pending_at_ = position_;
    // The buffer holds one unbroken run within the limit. With 700 KiB pending, another 400 KiB
    // would make 1100, over 1024, so the 700 are written and the 400 start a new run.
    if (pending_at_ + pending_.size() != position_ || pending_.size() + size > pending_limit) {
        flush();
        pending_at_ = position_;
    }
    // Large data skips the buffer. Nothing older is pending at this point: with a size at the
    // limit, a buffer that held anything was flushed just above.
    if (size >= pending_limit) {
        put(position_, bytes, size);
    } else {
        pending_.insert(pending_.end(), bytes, bytes + size);
    }
    position_ += size;
    end_ = std::max(end_, position_);
}

void output_file::write(std::span<const unsigned char> data) { write(data.data(), data.size()); }

void output_file::seek(std::uint64_t offset) {
    // Needed because the pending bytes belong to the old position. end_ stays as it is until
    // something is written.
    flush();
    position_ = offset;
}

void output_file::overwrite(std::uint64_t offset, std::span<const unsigned char> data) {
    // Pending bytes may cover the same range, and flushing them later would undo this change.
    // position_ stays, so sequential writing goes on where it was.
    flush();
    put(offset, data.data(), data.size());
    end_ = std::max(end_, offset + data.size());
}

void output_file::move(std::uint64_t from, std::uint64_t length, std::uint64_t to) {
    // get reads from the file itself, so bytes still pending must be there first.
    flush();
    std::vector<unsigned char> piece(std::min<std::uint64_t>(length, std::uint64_t{8} << 20));
    // Forward from the end, backward from the start, so no byte is overwritten before it is moved.
    for (std::uint64_t done = 0; done < length;) {
        std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), length - done));
        // Moving 20 MiB to a higher offset takes the pieces at 12, 4 and 0 MiB, the last of them 4
        // MiB long; to a lower offset, those at 0, 8 and 16. The ranges may therefore overlap
        // either way.
        std::uint64_t at = to > from ? length - done - size : done;
        get(from + at, piece.data(), size);
        put(to + at, piece.data(), size);
        done += size;
        stop_if_interrupted();
    }
    end_ = std::max(end_, to + length);
}

}  // namespace torvex
