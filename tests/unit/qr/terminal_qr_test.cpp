#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "qr/terminal_qr.hpp"

namespace flitz::qr {
namespace {

// Reads half-block text back into module rows: each line must be framed by
// the colour codes, and every cell is one of the four glyphs.
std::vector<std::vector<int>> readBack(std::string_view text) {
  std::vector<std::vector<int>> rows;
  while (!text.empty()) {
    const auto end = text.find('\n');
    EXPECT_NE(end, std::string_view::npos) << "last line has no line break";
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    EXPECT_TRUE(line.starts_with(kTerminalDarkOnLight)) << line;
    EXPECT_TRUE(line.ends_with(kTerminalReset)) << line;
    line.remove_prefix(kTerminalDarkOnLight.size());
    line.remove_suffix(kTerminalReset.size());
    std::vector<int> top, bottom;
    while (!line.empty()) {
      int t = 0, b = 0;
      if (line.starts_with(" ")) {
        line.remove_prefix(1);
      } else if (line.starts_with("\u2580")) {
        t = 1;
        line.remove_prefix(3);
      } else if (line.starts_with("\u2584")) {
        b = 1;
        line.remove_prefix(3);
      } else if (line.starts_with("\u2588")) {
        t = b = 1;
        line.remove_prefix(3);
      } else {
        ADD_FAILURE() << "unexpected cell in " << line;
        break;
      }
      top.push_back(t);
      bottom.push_back(b);
    }
    rows.push_back(top);
    rows.push_back(bottom);
  }
  return rows;
}

TEST(TerminalQr, SmallGridUsesEveryGlyphAndPadsAnOddLastRow) {
  // First line: dark over dark, dark over light, light over dark; the
  // third row stands alone and gets a light lower half.
  ModuleGrid grid{3, {1, 1, 0,  //
                      1, 0, 1,  //
                      1, 0, 1}};
  const std::string on(kTerminalDarkOnLight), off(kTerminalReset);
  EXPECT_EQ(halfBlockText(grid), on + "\u2588\u2580\u2584" + off + "\n" +  //
                                     on + "\u2580 \u2580" + off + "\n");
  EXPECT_EQ(halfBlockText(ModuleGrid{}), "");
}

TEST(TerminalQr, DrawsTheSameSymbolAsTheImage) {
  for (std::string_view url : {"http://127.0.0.1:5757", "http://192.168.178.23:5757/abholen"}) {
    const auto symbol = encodeQr(url);
    ASSERT_TRUE(symbol) << url;
    const auto text = terminalQr(url);
    ASSERT_TRUE(text) << url;
    const auto rows = readBack(*text);
    const int side = symbol->grid.side;
    // One extra light row when the side is odd, as every QR side is.
    ASSERT_EQ(rows.size(), std::size_t(side + side % 2)) << url;
    for (int y = 0; y < int(rows.size()); ++y) {
      ASSERT_EQ(rows[y].size(), std::size_t(side)) << url << " row " << y;
      for (int x = 0; x < side; ++x) {
        const int want = y < side && symbol->grid.isDark(x, y) ? 1 : 0;
        ASSERT_EQ(rows[y][x], want) << url << " module " << x << "," << y;
      }
    }
    // The quiet zone: the first two lines are blank cells only.
    EXPECT_EQ(rows[0], std::vector<int>(side, 0)) << url;
  }
}

TEST(TerminalQr, FailsLikeTheEncoder) {
  EXPECT_EQ(terminalQr("").error(), make_error_code(ImageError::qrEncode));
  EXPECT_EQ(terminalQr(std::string(8000, 'x')).error(), make_error_code(ImageError::qrEncode));
}

}  // namespace
}  // namespace flitz::qr
