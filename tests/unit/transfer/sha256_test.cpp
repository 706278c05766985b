// SHA-256 against the vectors of FIPS 180-4's examples (and NIST's
// long-message one), whole and fed in pieces of awkward sizes: the
// block buffer's edges are where a streaming hash goes wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "transfer/sha256.hpp"

namespace flitz::transfer {
namespace {

std::string hex(const Sha256::Digest& d) {
  std::string out;
  char two[3];
  for (const std::uint8_t b : d) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

struct Vector {
  std::string message;
  const char* want;
};

const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",  // 448 bits
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    // 55, 56 and 64 bytes: the padding fits, just does not, and needs a
    // block of its own.
    {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
};

TEST(Sha256, MatchesTheStandardVectors) {
  for (const auto& v : kVectors) EXPECT_EQ(hex(sha256(v.message)), v.want) << v.message.size() << " bytes";
}

// Pieces of 1, 3, 63, 64, 65, 7 … bytes, cycling, and once a byte at a
// time: every way a piece can straddle the 64-byte block.
TEST(Sha256, GivesTheSameDigestFedInOddPieces) {
  const std::size_t sizes[] = {1, 3, 63, 64, 65, 7, 127, 0, 200, 13};
  for (const auto& v : kVectors) {
    Sha256 pieces;
    std::size_t at = 0;
    for (std::size_t i = 0; at < v.message.size(); ++i) {
      const std::size_t n = std::min(sizes[i % std::size(sizes)], v.message.size() - at);
      pieces.update({v.message.data() + at, n});
      at += n;
    }
    EXPECT_EQ(hex(pieces.finish()), v.want) << v.message.size() << " bytes in pieces";
    if (v.message.size() > 1000) continue;
    Sha256 bytes;
    for (const char c : v.message) bytes.update({&c, 1});
    EXPECT_EQ(hex(bytes.finish()), v.want) << v.message.size() << " bytes one by one";
  }
}

}  // namespace
}  // namespace flitz::transfer
