/*
 * Folds a QR module grid into lines of half-block characters and can put that drawing below a URL.
 * urlWithQr calls terminalQr, which encodes the text and passes the resulting grid to
 * halfBlockText.
 */
#include "qr/terminal_qr.hpp"

namespace flitz::qr {
namespace {

// UTF-8 forms; the foreground colour is the dark module colour.
constexpr std::string_view kUpperHalf = "\u2580";
constexpr std::string_view kLowerHalf = "\u2584";
constexpr std::string_view kFullBlock = "\u2588";

}  // namespace

std::string halfBlockText(const ModuleGrid& grid) {
  std::string out;
  for (int row = 0; row < grid.side; row += 2) {
    out.append(kTerminalDarkOnLight);
    for (int column = 0; column < grid.side; ++column) {
      const bool top = grid.isDark(column, row);
      // The bounds test must come first, because isDark does not check its row: with side 33 the
      // last pass has row 32, and row 33 would lie past the end of the grid.
      const bool bottom = row + 1 < grid.side && grid.isDark(column, row + 1);
      if (top && bottom) out.append(kFullBlock);
      else if (top) out.append(kUpperHalf);
      else if (bottom) out.append(kLowerHalf);
      else out.push_back(' ');
    }
    out.append(kTerminalReset);
    out.push_back('\n');
  }
  return out;
}

Result<std::string> terminalQr(std::string_view text) {
  auto symbol = encodeQr(text);
  if (!symbol) return symbol.error();
  return halfBlockText(symbol->grid);
}

std::string urlWithQr(std::string_view intro, std::string_view url, bool withQr) {
  std::string out(intro);
  out.append(url);
  out.push_back('\n');
  if (!withQr) return out;
  auto qr = terminalQr(url);
  // The intro and URL are already in out, so a failed encoding costs only the drawing.
  if (!qr) return out;
  out.push_back('\n');
  out.append(*qr);
  out.push_back('\n');
  return out;
}

}  // namespace flitz::qr
