/*
 * Follows a phone URL from text to PNG and tests each stage on its own: encoding into a module
 * grid, scaling the grid to pixels, packing the pixels into a one-bit PNG, and caching the result.
 * The PNG checks do not trust the writer; a small reader here splits the chunks, recomputes their
 * CRCs and unpacks the pixel data with zlib. The scaling checks rest on integer arithmetic whose
 * results can be worked out by hand. The refusal cases make sure that bad input comes back as an
 * error value at the stage that first sees it.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "web/bilevel_png.hpp"
#include "web/qr_code.hpp"

namespace flitz::web {
namespace {

struct Chunk {
  std::string type;
  std::string data;
};

// Reads four bytes, most significant first; the caller must make sure that they exist. Each goes
// through uint8_t because char may be signed: a byte of 0x89 would otherwise widen to 0xFFFFFF89
// and spoil the upper bits.
std::uint32_t be32(std::string_view s, std::size_t at) {
  return std::uint32_t(std::uint8_t(s[at])) << 24 | std::uint32_t(std::uint8_t(s[at + 1])) << 16 |
         std::uint32_t(std::uint8_t(s[at + 2])) << 8 | std::uint32_t(std::uint8_t(s[at + 3]));
}

// Splits a PNG into its chunks, checking the signature and every CRC.
std::vector<Chunk> chunksOf(std::string_view png) {
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  EXPECT_EQ(png.substr(0, 8), kSignature);
  std::vector<Chunk> chunks;
  std::size_t at = 8;
  // A chunk takes 12 bytes besides its data: length, type and CRC, 4 each.
  while (at + 12 <= png.size()) {
    const std::uint32_t length = be32(png, at);
    // A length that runs past the end stops the loop before anything is read there. The position
    // then falls short of the size, and the check after the loop reports it.
    if (at + 12 + length > png.size()) break;
    Chunk c{std::string(png.substr(at + 4, 4)), std::string(png.substr(at + 8, length))};
    // The CRC covers type and data but not the length field, hence the start at + 4 and the length
    // + 4. The inner call returns zlib's starting value.
    const auto crc = crc32(crc32(0, nullptr, 0),
                           reinterpret_cast<const Bytef*>(png.data() + at + 4), length + 4);
    EXPECT_EQ(be32(png, at + 8 + length), crc) << "CRC of " << c.type;
    chunks.push_back(std::move(c));
    at += 12 + length;
  }
  EXPECT_EQ(at, png.size()) << "trailing bytes after the last chunk";
  return chunks;
}

std::string inflate(const std::string& compressed, std::size_t expected) {
  // The 16 spare bytes let a stream that is slightly too long still unpack, so that the caller
  // sees a wrong size instead of a bare zlib error.
  std::string out(expected + 16, '\0');
  // Goes in as the room available and comes back as the bytes written.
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
  // One byte per pixel, row after row. In row 0 the dark pixels are 0, 5, 10 and so on, and each
  // following row starts one further right (1, 6, 11). A period of 5 does not line up with the 8
  // bits of a byte.
  Bitmap b{width, height, {}};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) b.dark.push_back(((x * 7 + y * 3) % 5 == 0) ? 1 : 0);
  return b;
}

TEST(BilevelPng, WritesIndexedOneBitImageWithExactlyFourChunks) {
  // 13 wide leaves padding bits in the last byte, 8 wide fills its byte exactly, and 480 is the
  // side of the served image.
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

    // The length is given because the zero bytes would otherwise end the literal. The order
    // matters: a dark pixel is stored as 1, so entry 1 has to be black.
    EXPECT_EQ(chunks[1].data, std::string("\xff\xff\xff\x00\x00\x00", 6)) << "white, then black";
    EXPECT_TRUE(chunks[3].data.empty());

    // zlib header: FLEVEL 3 is what levels 7 to 9 write (RFC 1950, 2.2).
    ASSERT_GE(chunks[2].data.size(), 2u);
    EXPECT_EQ((std::uint8_t(chunks[2].data[1]) >> 6), 3);

    // Bytes per row, rounded up: 13 pixels take 2. Each row has a filter byte in front, so the 13
    // x 5 image unpacks to 3 * 5 = 15 bytes.
    const std::size_t stride = (w + 7) / 8;
    const std::string raw = inflate(chunks[2].data, (stride + 1) * h);
    ASSERT_EQ(raw.size(), (stride + 1) * h);
    for (std::uint32_t y = 0; y < h; ++y) {
      const std::size_t rowStart = y * (stride + 1);
      // Filter type 0 stores the row as it is. With another type the bits below would be
      // differences and could not be compared with the pixels.
      ASSERT_EQ(raw[rowStart], 0) << "row " << y << " is filtered";
      for (std::uint32_t x = 0; x < w; ++x) {
        // The leftmost pixel is the highest bit: pixel 9 is in the row's second data byte, shifted
        // down by 6.
        const int bit = (std::uint8_t(raw[rowStart + 1 + x / 8]) >> (7 - x % 8)) & 1;
        ASSERT_EQ(bit, image.dark[y * w + x]) << "pixel " << x << "," << y;
      }
      // Padding bits at the end of a row are zero.
      if (w % 8 != 0) {
        // For 13 pixels the mask is 0xFF >> 5 = 7, the three lowest bits. The filter byte shifts
        // the row by one, so rowStart + stride is its last data byte.
        EXPECT_EQ(std::uint8_t(raw[rowStart + stride]) & (0xFFu >> (w % 8)), 0u);
      }
    }
  }
}

TEST(BilevelPng, RefusesMalformedBitmaps) {
  const Bitmap cases[] = {
      {0, 0, {}},
      {0, 4, {}},
      {4, 0, {}},
      {4, 4, std::vector<std::uint8_t>(15)},
      {4, 4, std::vector<std::uint8_t>(17)},
  };
  // A 4 x 4 bitmap needs exactly 16 pixels; 15 would be read past the end and 17 hints at a wrong
  // size, so both are refused like an empty side.
  for (const auto& b : cases) {
    auto png = writeBilevelPng(b);
    ASSERT_FALSE(png) << b.width << "x" << b.height << " with " << b.dark.size() << " pixels";
    EXPECT_EQ(png.error(), make_error_code(ImageError::pngWrite));
  }
}

TEST(QrScaling, ThirtyThreeModulesTruncateToFourteenOrFifteenPixels) {
  // floor(x * 33/480): the module boundaries fall at ceil(k * 480/33).
  const std::vector<int> expected = {15, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 15, 14, 15, 14, 15,
                                     14, 15, 14, 15, 14, 15, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14};
  // The first boundaries are ceil(14.5) = 15, ceil(29.1) = 30 and ceil(43.6) = 44, which gives
  // widths of 15, 15 and 14. In total 480 = 18 * 15 + 15 * 14.
  std::vector<int> widths(33, 0);
  int previous = 0;
  for (int x = 0; x < kQrImageSide; ++x) {
    const int m = moduleAt(x, 33, kQrImageSide);
    // These two checks also guard the index into widths: m starts at 0 or more, does not fall, and
    // stays below 33.
    ASSERT_GE(m, previous) << "pixel " << x;
    ASSERT_LT(m, 33) << "pixel " << x;
    previous = m;
    ++widths[m];
  }
  EXPECT_EQ(widths, expected);
}

TEST(QrScaling, EveryVersionCoversTheWholeGrid) {
  for (int version = 1; version <= 40; ++version) {
    // Quiet zone included, this runs from 29 modules for version 1 to 185 for version 40. Even
    // there a module gets more than two pixels, and the last pixel has to reach the last module:
    // 479 * 185 / 480 truncates to 184.
    const int side = 17 + 4 * version + 2 * kQuietZone;
    EXPECT_EQ(moduleAt(0, side, kQrImageSide), 0) << "version " << version;
    EXPECT_EQ(moduleAt(kQrImageSide - 1, side, kQrImageSide), side - 1) << "version " << version;
  }
}

TEST(QrScaling, ScaledImageFollowsTheGrid) {
  ModuleGrid grid{3, {1, 0, 0, 0, 1, 0, 0, 0, 1}};  // a diagonal
  const Bitmap image = scaleGrid(grid, 7);         // modules 3, 2, 2 pixels wide
  ASSERT_EQ(image.width, 7u);
  ASSERT_EQ(image.height, 7u);
  // Pixel to module, the same for both axes. On the diagonal grid a pixel is dark just where
  // column and row fall into the same module.
  const std::vector<int> cellOf = {0, 0, 0, 1, 1, 2, 2};
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 7; ++x)
      EXPECT_EQ(image.dark[y * 7 + x], cellOf[x] == cellOf[y] ? 1 : 0) << x << "," << y;
}

// The 7 x 7 finder pattern (ISO/IEC 18004, 6.3.3): dark ring, light ring,
// dark 3 x 3 core.
bool finderAt(const ModuleGrid& g, int left, int top) {
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 7; ++x) {
      const bool ring = x == 0 || y == 0 || x == 6 || y == 6;
      const bool core = x >= 2 && x <= 4 && y >= 2 && y <= 4;
      // Light cells count as much as dark ones, so a solid dark square does not pass. The caller
      // keeps all 49 cells inside the grid.
      if (g.isDark(left + x, top + y) != (ring || core)) return false;
    }
  }
  return true;
}

TEST(QrEncode, IPv4PhoneUrlsFitVersionTwoWithQuietZone) {
  // Pure byte mode would need 4 + 8 + 27 * 8 = 228 bits for the longest of
  // these, more than version 2-M's 224; only the mixed segmentation fits.
  for (std::string_view url : {"http://127.0.0.1:5757", "http://192.168.100.200:5757",
                               "http://10.77.0.1:5757", "http://255.255.255.255:5757"}) {
    SCOPED_TRACE(std::string(url));
    auto symbol = encodeQr(url);
    ASSERT_TRUE(symbol);
    EXPECT_EQ(symbol->version, 2);
    const ModuleGrid& g = symbol->grid;
    // Version 2 has 25 modules a side, plus a quiet zone of 4 on both sides.
    ASSERT_EQ(g.side, 33);
    ASSERT_EQ(g.dark.size(), 33u * 33u);
    for (int i = 0; i < g.side; ++i) {
      for (int q = 0; q < kQuietZone; ++q) {
        EXPECT_FALSE(g.isDark(i, q));
        EXPECT_FALSE(g.isDark(i, g.side - 1 - q));
        EXPECT_FALSE(g.isDark(q, i));
        EXPECT_FALSE(g.isDark(g.side - 1 - q, i));
      }
    }
    // Finders stand in three corners, inside the quiet zone; the far ones start at 33 - 4 - 7 =
    // 22.
    EXPECT_TRUE(finderAt(g, 4, 4));
    EXPECT_TRUE(finderAt(g, g.side - 4 - 7, 4));
    EXPECT_TRUE(finderAt(g, 4, g.side - 4 - 7));
  }
}

TEST(QrEncode, LongerTextsTakeLargerVersions) {
  const struct {
    std::string text;
    int version;
  } cases[] = {
      {"A", 1},
      {std::string(2331, 'a'), 40},  // byte-mode capacity of version 40-M
  };
  for (const auto& c : cases) {
    auto symbol = encodeQr(c.text);
    ASSERT_TRUE(symbol) << c.text.size() << " bytes";
    EXPECT_EQ(symbol->version, c.version) << c.text.size() << " bytes";
    EXPECT_EQ(symbol->grid.side, 17 + 4 * c.version + 2 * kQuietZone);
  }
}

TEST(QrEncode, RefusesWhatNoSymbolHolds) {
  const std::string cases[] = {
      "",
      std::string(2332, 'a'),
      std::string("http://a\0b", 10),
  };
  for (const auto& text : cases) {
    auto symbol = encodeQr(text);
    ASSERT_FALSE(symbol) << text.size() << " bytes";
    EXPECT_EQ(symbol.error(), make_error_code(ImageError::qrEncode));
    EXPECT_FALSE(qrPng(text)) << text.size() << " bytes";
  }
}

TEST(QrPng, IsAFourHundredEightyPixelSquare) {
  auto png = qrPng("http://127.0.0.1:5757");
  ASSERT_TRUE(png);
  const auto chunks = chunksOf(*png);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(be32(chunks[0].data, 0), 480u);
  EXPECT_EQ(be32(chunks[0].data, 4), 480u);
}

TEST(QrImageCache, ComputesAnImageOncePerTextUntilTheTextChanges) {
  QrImageCache cache;
  const auto first = cache.imageFor("http://192.168.1.20:5757");
  ASSERT_TRUE(*first);
  // Compares the handles, not the bytes, so an equal image that was computed a second time fails
  // here.
  EXPECT_EQ(cache.imageFor("http://192.168.1.20:5757"), first) << "computed again";
  EXPECT_EQ(**first, *qrPng("http://192.168.1.20:5757"));

  const auto moved = cache.imageFor("http://10.0.0.7:5757");
  ASSERT_TRUE(*moved);
  EXPECT_EQ(**moved, *qrPng("http://10.0.0.7:5757"));
  EXPECT_NE(**moved, **first);
  // The earlier image stays intact for whoever still holds it.
  EXPECT_EQ(**first, *qrPng("http://192.168.1.20:5757"));

  // A failure is held like an image, one level down: the handle is valid and the error sits inside
  // it. The next good text must work again, and only its bytes are compared, so the cache is free
  // to keep or recompute the image.
  const auto failed = cache.imageFor("");
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error(), make_error_code(ImageError::qrEncode));
  EXPECT_EQ(**cache.imageFor("http://10.0.0.7:5757"), **moved);
}

}  // namespace
}  // namespace flitz::web
