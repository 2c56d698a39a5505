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

// An output file of a command. Bytes go to "<path>.partial", which becomes `path` only on commit():
// an output that is not committed (a failure, an exception on the way) is removed when this object
// goes, so neither a half-written file nor a stale one under the final name is left behind.
class output_file {
public:
    // Throws failure(exit_io) when the file cannot be created, naming `path` and, when it is so, the
    // missing directory.
    explicit output_file(const std::filesystem::path &path);
    ~output_file();
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;

    void write(std::span<const unsigned char> data);
    void write(const void *data, std::size_t size);
    // Overwrites bytes already written, at `offset` from the start.
    void overwrite(std::uint64_t offset, std::span<const unsigned char> data);
    std::uint64_t size() const { return written_; }
    // The CRC-32 of the bytes written, in the order written (overwrite() does not change it).
    std::uint32_t crc() const { return crc_; }
    // Closes the file and gives it its final name; throws failure(exit_io) on any write that failed.
    void commit();

private:
    void check();
    std::filesystem::path path_, partial_;
    std::ofstream out_;
    std::uint64_t written_ = 0;
    std::uint32_t crc_ = 0;
    bool committed_ = false;
};

}  // namespace torvex
