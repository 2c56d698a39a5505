// SHA-256 (FIPS 180-4), for the digest of the payload block that ties a payload after the image to the
// image: the launcher checks it with the system's own implementation, torvex computes it here, on
// every platform it runs on, without a library of its own for it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace torvex {

class sha256 {
public:
    using digest = std::array<unsigned char, 32>;
    sha256();
    void update(std::span<const unsigned char> data);
    digest finish();  // the digest of everything given; the object is spent

private:
    void compress(const unsigned char *block);
    std::array<std::uint32_t, 8> state_;
    std::array<unsigned char, 64> pending_{};
    std::size_t pending_size_ = 0;
    std::uint64_t total_ = 0;
};

sha256::digest sha256_of(std::span<const unsigned char> data);

}  // namespace torvex
