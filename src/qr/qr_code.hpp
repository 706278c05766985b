// The QR code of a text, as a module grid and as the 480 x 480 PNG image
// that "/qr" serves.
//
// The functions are pure and keep no state between calls; libqrencode
// guards its shared Reed-Solomon tables with a mutex, so any number of
// requests may encode at once. QrImageCache keeps the last image.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/published.hpp"
#include "core/result.hpp"
#include "qr/bilevel_png.hpp"

namespace flitz::qr {

inline constexpr int kQuietZone = 4;         // modules of light border on each side (ISO/IEC 18004, 6.3.8)
inline constexpr int kQrImageSide = 480;     // pixels per side of the served image

// A square grid of modules, quiet zone included; row-major, 1 = dark.
struct ModuleGrid {
  int side = 0;
  std::vector<std::uint8_t> dark;
  bool isDark(int column, int row) const { return dark[std::size_t(row) * side + column] != 0; }
};

struct QrSymbol {
  int version = 0;  // 1 to 40
  ModuleGrid grid;  // 17 + 4 * version + 2 * kQuietZone modules per side
};

// Encodes text byte for byte (case kept) at error-correction level M in the
// smallest version that holds it. The text is split into numeric,
// alphanumeric and byte segments where that shortens the bit stream, and
// all eight masks are scored, the lowest penalty winning. Fails with
// ImageError::qrEncode for an empty text, a text with a NUL byte, or one
// too long for version 40.
Result<QrSymbol> encodeQr(std::string_view text);

// The grid cell that pixel `pixel` (0 .. imageSide-1) of a row or column
// falls in: floor(pixel * f) with f = gridSide / imageSide, both products in
// double precision. For 33 modules on 480 pixels this makes every module 14
// or 15 pixels wide; the pattern of widths follows from the truncation.
int moduleAt(int pixel, int gridSide, int imageSide);

// The grid drawn on imageSide x imageSide pixels by moduleAt.
Bitmap scaleGrid(const ModuleGrid& grid, int imageSide);

// encodeQr, scaleGrid to kQrImageSide and writeBilevelPng in one step.
Result<std::string> qrPng(std::string_view text);

// qrPng of the text asked for last, computed once and kept until another
// text is asked for: "/qr" serves the same phone URL until the LAN address
// changes, and eight mask trials per request would be spent for nothing.
// Thread-safe: the entry is a published value (core/published.hpp), never
// locked while encoding. Requests that race at a change may each compute an
// image; every caller gets the image of the text it passed.
class QrImageCache {
 public:
  using Image = Result<std::string>;
  QrImageCache();
  std::shared_ptr<const Image> imageFor(std::string_view text);

 private:
  struct Entry {
    std::string text;
    Image image;
  };
  core::Published<Entry> last_;
};

}  // namespace flitz::qr
