/*
 * Checks the writer of two-colour PNGs by decoding its output again. Sample bitmaps go through
 * writeBilevelPng, chunksOf splits the bytes, and inflate unpacks the image data, which is
 * compared with the source pixel by pixel. Bitmaps without area, or with a pixel count that does
 * not match their sides, must yield an error.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qr/bilevel_png.hpp"
#include "qr/png_chunks.hpp"

namespace flitz::qr {
namespace {

using test::be32;
using test::chunksOf;

std::string inflate(const std::string& compressed, std::size_t expected) {
  // The 16 spare bytes let slightly overlong output reach the caller as a wrong size instead of
  // failing in uncompress with a full buffer.
  std::string out(expected + 16, '\0');
  uLongf outLength = out.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &outLength,
                       reinterpret_cast<const Bytef*>(compressed.data()), compressed.size()),
            Z_OK);
  out.resize(outLength);
  return out;
}

// A bitmap whose pixels are not a multiple of eight wide and carry a
// pattern that shows a shifted or mirrored bit at once.
Bitmap sampleBitmap(std::uint32_t width, std::uint32_t height) {
  Bitmap b{width, height, {}};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) b.dark.push_back(((x * 7 + y * 3) % 5 == 0) ? 1 : 0);
  return b;
}

TEST(BilevelPng, WritesIndexedOneBitImageWithExactlyFourChunks) {
  for (auto [w, h] : {std::pair{13u, 5u}, std::pair{8u, 1u}, std::pair{480u, 480u}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const Bitmap image = sampleBitmap(w, h);
    auto png = writeBilevelPng(image);
    ASSERT_TRUE(png);
    const auto chunks = chunksOf(*png);
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[0].type, "IHDR");
    EXPECT_EQ(chunks[1].type, "PLTE");
    EXPECT_EQ(chunks[2].type, "IDAT");
    EXPECT_EQ(chunks[3].type, "IEND");

    const std::string& ihdr = chunks[0].data;
    ASSERT_EQ(ihdr.size(), 13u);
    EXPECT_EQ(be32(ihdr, 0), w);
    EXPECT_EQ(be32(ihdr, 4), h);
    EXPECT_EQ(ihdr[8], 1) << "bit depth";
    EXPECT_EQ(ihdr[9], 3) << "colour type indexed";
    EXPECT_EQ(ihdr[10], 0) << "compression";
    EXPECT_EQ(ihdr[11], 0) << "filter method";
    EXPECT_EQ(ihdr[12], 0) << "interlace";

    // The explicit length keeps the zero bytes of the literal. With this order a set bit means
    // dark.
    EXPECT_EQ(chunks[1].data, std::string("\xff\xff\xff\x00\x00\x00", 6)) << "white, then black";
    EXPECT_TRUE(chunks[3].data.empty());

    // zlib header: FLEVEL 3 is what levels 7 to 9 write (RFC 1950, 2.2).
    ASSERT_GE(chunks[2].data.size(), 2u);
    EXPECT_EQ((std::uint8_t(chunks[2].data[1]) >> 6), 3);

    // A row is one filter byte plus packed pixels: 13 pixels take (13 + 7) / 8 = 2 bytes, so five
    // rows unpack to 5 * 3 = 15 bytes.
    const std::size_t stride = (w + 7) / 8;
    const std::string raw = inflate(chunks[2].data, (stride + 1) * h);
    ASSERT_EQ(raw.size(), (stride + 1) * h);
    for (std::uint32_t y = 0; y < h; ++y) {
      const std::size_t rowStart = y * (stride + 1);
      ASSERT_EQ(raw[rowStart], 0) << "row " << y << " is filtered";
      for (std::uint32_t x = 0; x < w; ++x) {
        // The leftmost pixel is the highest bit: x = 9 lies in byte 1, shifted by 7 - 1 = 6.
        const int bit = (std::uint8_t(raw[rowStart + 1 + x / 8]) >> (7 - x % 8)) & 1;
        ASSERT_EQ(bit, image.dark[y * w + x]) << "pixel " << x << "," << y;
      }
      // Padding bits at the end of a row are zero.
      if (w % 8 != 0) {
        // For width 13 the mask is 0xFF >> 5 = 0x07, the three unused low bits.
        EXPECT_EQ(std::uint8_t(raw[rowStart + stride]) & (0xFFu >> (w % 8)), 0u);
      }
    }
  }
}

TEST(BilevelPng, RefusesMalformedBitmaps) {
  // In the first case the pixel count matches 0 * 0, so only a check of the sides can refuse it.
  // 15 and 17 are one off the 16 needed.
  const Bitmap cases[] = {
      {0, 0, {}},
      {0, 4, {}},
      {4, 0, {}},
      {4, 4, std::vector<std::uint8_t>(15)},
      {4, 4, std::vector<std::uint8_t>(17)},
  };
  for (const auto& b : cases) {
    auto png = writeBilevelPng(b);
    ASSERT_FALSE(png) << b.width << "x" << b.height << " with " << b.dark.size() << " pixels";
    EXPECT_EQ(png.error(), make_error_code(ImageError::pngWrite));
  }
}

}  // namespace
}  // namespace flitz::qr
