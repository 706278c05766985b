// A two-colour bitmap and its PNG encoding.
//
// The encoder is a pure function: the same bitmap always gives the same
// bytes. It keeps no state and may run on any number of threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "core/result.hpp"

namespace flitz::qr {

// Row-major pixels, one byte each: 0 is light (white), anything else dark
// (black). dark.size() must be width * height.
struct Bitmap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> dark;
};

enum class ImageError {
  qrEncode = 1,  // the encoder refused the text (empty, or too long for version 40)
  pngWrite,      // libpng failed (out of memory) or the bitmap is malformed
};
const std::error_category& imageCategory();
std::error_code make_error_code(ImageError e);

// The smallest faithful PNG of a bitmap, as readers of every kind accept it:
//   IHDR  width x height, bit depth 1, colour type 3 (indexed), no interlace
//   PLTE  exactly two entries: index 0 white (255,255,255), index 1 black
//   IDAT  one chunk; every row unfiltered (filter byte 0), zlib level 9
//   IEND
// No other chunk is written (no tRNS, tIME, tEXt, gAMA). Fails with
// ImageError::pngWrite for an empty or inconsistent bitmap.
Result<std::string> writeBilevelPng(const Bitmap& image);

}  // namespace flitz::qr

template <>
struct std::is_error_code_enum<flitz::qr::ImageError> : std::true_type {};
