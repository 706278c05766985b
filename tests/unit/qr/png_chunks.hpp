// Reads a PNG back into its chunks, for tests of the image writers. A
// wrong signature, a wrong CRC or bytes after the last chunk fail the
// calling test.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace flitz::qr::test {

struct Chunk {
  std::string type;
  std::string data;
};

inline std::uint32_t be32(std::string_view s, std::size_t at) {
  return std::uint32_t(std::uint8_t(s[at])) << 24 | std::uint32_t(std::uint8_t(s[at + 1])) << 16 |
         std::uint32_t(std::uint8_t(s[at + 2])) << 8 | std::uint32_t(std::uint8_t(s[at + 3]));
}

// Splits a PNG into its chunks, checking the signature and every CRC.
inline std::vector<Chunk> chunksOf(std::string_view png) {
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  EXPECT_EQ(png.substr(0, 8), kSignature);
  std::vector<Chunk> chunks;
  std::size_t at = 8;
  while (at + 12 <= png.size()) {
    const std::uint32_t length = be32(png, at);
    if (at + 12 + length > png.size()) break;
    Chunk c{std::string(png.substr(at + 4, 4)), std::string(png.substr(at + 8, length))};
    const auto crc = crc32(crc32(0, nullptr, 0),
                           reinterpret_cast<const Bytef*>(png.data() + at + 4), length + 4);
    EXPECT_EQ(be32(png, at + 8 + length), crc) << "CRC of " << c.type;
    chunks.push_back(std::move(c));
    at += 12 + length;
  }
  EXPECT_EQ(at, png.size()) << "trailing bytes after the last chunk";
  return chunks;
}

}  // namespace flitz::qr::test
