// Reading an input file whole, and writing an output so that a failure never leaves half of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

namespace torvex {

// ": <the system's text for errno>", or nothing when errno holds no error.
std::string system_reason();

#ifdef _WIN32
// ": <the system's text for a Windows error> (Windows error N)".
std::string windows_reason(unsigned long error);
#endif

// Refuses, before anything is read or compressed, an output that a finished build could not or must
// not replace: only a regular file (or nothing) is replaced, never a directory, a device, a FIFO or a
// socket (renaming onto one would replace the system's node); on Windows also not a program that is
// running or a file another program holds open against being replaced. Throws failure(exit_usage)
// for what is no file, failure(exit_io) for what is in use.
void check_output_replaceable(const std::filesystem::path &path);

// The CRC-32 (zlib's) of `data` continued from `crc`, for data of any size.
std::uint32_t crc32_of(std::span<const unsigned char> data, std::uint32_t crc = 0);

// Throws failure(exit_io) naming the file when it cannot be read.
std::vector<unsigned char> read_file(const std::filesystem::path &path);

// A whole input file, mapped read-only: its bytes are read from disk as they are looked at and count
// as file cache, not as the tool's own memory, so a launcher of gigabytes can be listed and verified
// on a machine with little memory. Throws failure(exit_io) naming the file when it cannot be read, and
// failure(exit_bad_input) when it is not a regular file (a directory, a pipe, a device).
class mapped_file {
public:
    explicit mapped_file(const std::filesystem::path &path);
    ~mapped_file();
    mapped_file(const mapped_file &) = delete;
    mapped_file &operator=(const mapped_file &) = delete;
    std::span<const unsigned char> bytes() const { return {data_, size_}; }

private:
    const unsigned char *data_ = nullptr;
    std::size_t size_ = 0;
#ifdef _WIN32
    void *mapping_ = nullptr;
#endif
};

// Where a block's bytes go as they are made, in order.
class block_sink {
public:
    virtual void write(std::span<const unsigned char> data) = 0;
    // How far the making is: `consumed` of `total` input bytes taken in so far, for a sink that would
    // foresee the block's final size from what came out of them.
    virtual void progress(std::uint64_t consumed, std::uint64_t total) {
        (void)consumed;
        (void)total;
    }

protected:
    ~block_sink() = default;
};

// An output file of a command. Bytes go to "<path>.partial", which becomes `path` only on commit():
// an output that is not committed (a failure, an exception on the way) is removed when this object
// goes, so neither a half-written file nor a stale one under the final name is left behind. A
// ".partial" that a killed run left is taken over and emptied; one that another running torvex is
// writing is not touched (its open file is locked against a second writer), and neither is a link or
// anything that is not a plain file.
class output_file {
public:
    // Throws failure(exit_io) when the file cannot be created, naming `path` and, when it is so, the
    // missing directory, or the other run that is writing it.
    explicit output_file(const std::filesystem::path &path);
    ~output_file();
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;

    // Writes at the current position, which moves past the bytes.
    void write(std::span<const unsigned char> data);
    void write(const void *data, std::size_t size);
    // Later writes go to `offset`; what lies between the end and a later write reads as zeros.
    void seek(std::uint64_t offset);
    // Overwrites bytes at `offset` from the start; the position stays.
    void overwrite(std::uint64_t offset, std::span<const unsigned char> data);
    // Moves `length` bytes at `from` to `to` (the ranges may overlap); the position stays.
    void move(std::uint64_t from, std::uint64_t length, std::uint64_t to);
    std::uint64_t position() const { return position_; }
    // The file's length: the end of the furthest write.
    std::uint64_t size() const { return end_; }
    // Cuts the file to `size` bytes (or lengthens it with zeros).
    void resize(std::uint64_t size);
    // Closes the file and gives it its final name; throws failure(exit_io) on any write that failed.
    void commit();

private:
    void flush();
    void put(std::uint64_t offset, const unsigned char *data, std::size_t size);
    void get(std::uint64_t offset, unsigned char *data, std::size_t size);
    [[noreturn]] void write_failed();
    std::filesystem::path path_, partial_;
#ifdef _WIN32
    void *handle_ = nullptr;
#else
    int fd_ = -1;
#endif
    std::vector<unsigned char> pending_;  // bytes not yet written, to go at pending_at_
    std::uint64_t pending_at_ = 0, position_ = 0, end_ = 0;
    bool committed_ = false;
};

}  // namespace torvex
