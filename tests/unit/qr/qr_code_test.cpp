/*
 * Follows a text on its way to a QR image: scaling of modules to pixels, encoding into a module
 * grid with a quiet zone, the finished PNG, and the cache that keeps it. The scaling tests work on
 * plain numbers and a hand-made grid, so they do not depend on the encoder. Texts that no symbol
 * can hold must give the same error code from the encoder and through the cache.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "qr/png_chunks.hpp"
#include "qr/qr_code.hpp"

namespace flitz::qr {
namespace {

using test::be32;
using test::chunksOf;

TEST(QrScaling, ThirtyThreeModulesTruncateToFourteenOrFifteenPixels) {
  // floor(x * 33/480): the module boundaries fall at ceil(k * 480/33).
  const std::vector<int> expected = {15, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 15, 14, 15, 14, 15,
                                     14, 15, 14, 15, 14, 15, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14};
  std::vector<int> widths(33, 0);
  int previous = 0;
  for (int x = 0; x < kQrImageSide; ++x) {
    // Starting from 0, the lower bound rejects negative results as well as steps backwards;
    // together with the upper bound it makes m a valid index into widths. The expected list holds
    // 18 modules of 15 pixels and 15 of 14: 270 + 210 = 480.
    const int m = moduleAt(x, 33, kQrImageSide);
    ASSERT_GE(m, previous) << "pixel " << x;
    ASSERT_LT(m, 33) << "pixel " << x;
    previous = m;
    ++widths[m];
  }
  EXPECT_EQ(widths, expected);
}

TEST(QrScaling, EveryVersionCoversTheWholeGrid) {
  for (int version = 1; version <= 40; ++version) {
    const int side = 17 + 4 * version + 2 * kQuietZone;
    EXPECT_EQ(moduleAt(0, side, kQrImageSide), 0) << "version " << version;
    // For version 40 the side is 177 + 8 = 185, and 479 * 185 / 480 = 184.6 truncates to 184, the
    // last module.
    EXPECT_EQ(moduleAt(kQrImageSide - 1, side, kQrImageSide), side - 1) << "version " << version;
  }
}

TEST(QrScaling, ScaledImageFollowsTheGrid) {
  ModuleGrid grid{3, {1, 0, 0, 0, 1, 0, 0, 0, 1}};  // a diagonal
  const Bitmap image = scaleGrid(grid, 7);         // modules 3, 2, 2 pixels wide
  ASSERT_EQ(image.width, 7u);
  ASSERT_EQ(image.height, 7u);
  // The boundaries fall at ceil(7 / 3) = 3 and ceil(14 / 3) = 5.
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
      // Cells in neither ring nor core must be light, so a solid dark square fails at (1, 1).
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
    ASSERT_EQ(g.side, 33);
    ASSERT_EQ(g.dark.size(), 33u * 33u);
    for (int i = 0; i < g.side; ++i) {
      // Each q checks one line of modules in from all four edges; the corners are covered twice.
      for (int q = 0; q < kQuietZone; ++q) {
        EXPECT_FALSE(g.isDark(i, q));
        EXPECT_FALSE(g.isDark(i, g.side - 1 - q));
        EXPECT_FALSE(g.isDark(q, i));
        EXPECT_FALSE(g.isDark(g.side - 1 - q, i));
      }
    }
    EXPECT_TRUE(finderAt(g, 4, 4));
    // The far position is 33 - 4 - 7 = 22, just inside the quiet zone. A QR symbol has finders in
    // three corners, so the bottom right is not checked.
    EXPECT_TRUE(finderAt(g, g.side - 4 - 7, 4));
    EXPECT_TRUE(finderAt(g, 4, g.side - 4 - 7));
  }
}

TEST(QrEncode, LongerTextsTakeLargerVersions) {
  // 2331 bytes is the upper limit; the next test refuses one byte more.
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
  // This compares the handles, not the images. As first is still held, an equal handle means the
  // same stored result. One star reaches that result, which may be an error, and two stars the
  // image.
  EXPECT_EQ(cache.imageFor("http://192.168.1.20:5757"), first) << "computed again";
  EXPECT_EQ(**first, *qrPng("http://192.168.1.20:5757"));

  const auto moved = cache.imageFor("http://10.0.0.7:5757");
  ASSERT_TRUE(*moved);
  EXPECT_EQ(**moved, *qrPng("http://10.0.0.7:5757"));
  EXPECT_NE(**moved, **first);
  // The earlier image stays intact for whoever still holds it.
  EXPECT_EQ(**first, *qrPng("http://192.168.1.20:5757"));

  const auto failed = cache.imageFor("");
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error(), make_error_code(ImageError::qrEncode));
  // Compared by content, so the test holds whether the failed request left the previous image
  // cached or it is computed anew.
  EXPECT_EQ(**cache.imageFor("http://10.0.0.7:5757"), **moved);
}

}  // namespace
}  // namespace flitz::qr
