// The SHA-256 that torvex writes into the build block: the launcher checks it with the system's own
// implementation, so it must be the standard's digest, however the bytes are cut when fed.
#include "sha256.h"

#include <gtest/gtest.h>

#include <string>

using namespace torvex;

namespace {
std::string hex(const sha256::digest &digest) {
    std::string out;
    for (unsigned char byte : digest) {
        out += "0123456789abcdef"[byte >> 4];
        out += "0123456789abcdef"[byte & 15];
    }
    return out;
}

std::span<const unsigned char> bytes_of(const std::string &text) {
    return {reinterpret_cast<const unsigned char *>(text.data()), text.size()};
}
}  // namespace

// The standard's examples (FIPS 180-4 and its test vectors), fed whole and in pieces that cut the
// 64-byte blocks everywhere, around the padding's edge (55, 56 and 64 bytes) included.
TEST(Sha256, StandardVectorsWholeAndInPieces) {
    struct vector_case {
        std::string message;
        const char *digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const vector_case &c : cases) {
        SCOPED_TRACE(c.message.substr(0, 20) + " (" + std::to_string(c.message.size()) + " bytes)");
        EXPECT_EQ(hex(sha256_of(bytes_of(c.message))), c.digest);
        for (std::size_t piece : {1u, 7u, 55u, 56u, 63u, 64u, 65u, 1000u}) {
            sha256 hash;
            std::span<const unsigned char> rest = bytes_of(c.message);
            while (!rest.empty()) {
                std::size_t take = std::min(piece, rest.size());
                hash.update(rest.first(take));
                rest = rest.subspan(take);
            }
            EXPECT_EQ(hex(hash.finish()), c.digest) << "in pieces of " << piece;
        }
    }
}
