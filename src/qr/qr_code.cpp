#include "qr/qr_code.hpp"

#include <memory>

#include <qrencode.h>

namespace flitz::qr {

Result<QrSymbol> encodeQr(std::string_view text) {
  // QRcode_encodeString reads a C string; a NUL inside would cut the text.
  if (text.empty() || text.find('\0') != std::string_view::npos) {
    return make_error_code(ImageError::qrEncode);
  }
  const std::string cText(text);
  // Version 0 asks for the smallest version that fits. With the hint
  // QR_MODE_8 and case sensitivity on, libqrencode splits the text into
  // numeric, alphanumeric and 8-bit segments by bit cost and keeps letters
  // as they are ("http" stays lower case, so it goes in byte mode).
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(cText.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!code) return make_error_code(ImageError::qrEncode);

  QrSymbol symbol;
  symbol.version = code->version;
  const int width = code->width;
  const int side = width + 2 * kQuietZone;
  symbol.grid.side = side;
  symbol.grid.dark.assign(std::size_t(side) * side, 0);
  for (int row = 0; row < width; ++row) {
    for (int column = 0; column < width; ++column) {
      // Bit 0 of each libqrencode cell is the module colour (1 = dark); the
      // other bits only say what kind of module it is.
      const unsigned char cell = code->data[std::size_t(row) * width + column];
      symbol.grid.dark[std::size_t(row + kQuietZone) * side + column + kQuietZone] = cell & 1;
    }
  }
  return symbol;
}

int moduleAt(int pixel, int gridSide, int imageSide) {
  const double f = double(gridSide) / double(imageSide);
  return static_cast<int>(double(pixel) * f);
}

Bitmap scaleGrid(const ModuleGrid& grid, int imageSide) {
  Bitmap image;
  image.width = image.height = static_cast<std::uint32_t>(imageSide);
  image.dark.resize(std::size_t(imageSide) * imageSide);
  std::vector<int> cell(static_cast<std::size_t>(imageSide));
  for (int p = 0; p < imageSide; ++p) cell[p] = moduleAt(p, grid.side, imageSide);
  for (int y = 0; y < imageSide; ++y) {
    for (int x = 0; x < imageSide; ++x) {
      image.dark[std::size_t(y) * imageSide + x] = grid.isDark(cell[x], cell[y]) ? 1 : 0;
    }
  }
  return image;
}

Result<std::string> qrPng(std::string_view text) {
  auto symbol = encodeQr(text);
  if (!symbol) return symbol.error();
  return writeBilevelPng(scaleGrid(symbol->grid, kQrImageSide));
}

// Starts with the answer for the empty text (a refusal, computed without
// encoding), so the entry is never missing.
QrImageCache::QrImageCache() : last_(Entry{std::string(), qrPng("")}) {}

std::shared_ptr<const QrImageCache::Image> QrImageCache::imageFor(std::string_view text) {
  std::shared_ptr<const Entry> entry = last_.load();
  if (entry->text != text) {
    entry = std::make_shared<const Entry>(Entry{std::string(text), qrPng(text)});
    last_.store(entry);
  }
  return {entry, &entry->image};
}

}  // namespace flitz::qr
