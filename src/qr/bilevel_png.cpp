#include "qr/bilevel_png.hpp"

#include <csetjmp>

#include <png.h>
#include <zlib.h>

namespace flitz::qr {
namespace {

class ImageCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "qr.image"; }
  std::string message(int ev) const override {
    switch (static_cast<ImageError>(ev)) {
      case ImageError::qrEncode: return "QR encoder failed";
      case ImageError::pngWrite: return "PNG writer failed";
    }
    return "unknown image error";
  }
};

void appendToString(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  bool appended = true;
  try {
    out->append(reinterpret_cast<const char*>(data), length);
  } catch (...) {
    appended = false;
  }
  // Outside the handler: png_error longjmps, and must not skip the
  // destruction of a caught exception.
  if (!appended) png_error(png, "out of memory");
}

void flushNothing(png_structp) {}

// libpng prints warnings to stderr by default; there is nothing to warn
// about for a bitmap we built ourselves.
void ignoreWarning(png_structp, png_const_charp) {}

// libpng reports errors by longjmp back to the setjmp below. Everything that
// lives in this frame is trivially destructible, so the jump skips no
// destructor; the output string and the rows belong to the caller.
bool encode(std::string* out, const png_byte* rows, std::size_t stride, png_uint_32 width,
            png_uint_32 height) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, ignoreWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, appendToString, flushNothing);
  png_set_compression_level(png, Z_BEST_COMPRESSION);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  // libpng cuts IDAT into chunks of its compression buffer (8 KiB by
  // default). A buffer as large as the worst-case deflate output keeps the
  // image data in a single chunk.
  png_set_compression_buffer_size(png, compressBound(static_cast<uLong>((stride + 1) * height)));
  png_set_IHDR(png, info, width, height, 1, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color palette[2] = {{255, 255, 255}, {0, 0, 0}};
  png_set_PLTE(png, info, palette, 2);
  png_write_info(png, info);
  for (png_uint_32 y = 0; y < height; ++y) png_write_row(png, rows + y * stride);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

const std::error_category& imageCategory() {
  static const ImageCategory category;
  return category;
}

std::error_code make_error_code(ImageError e) { return {static_cast<int>(e), imageCategory()}; }

Result<std::string> writeBilevelPng(const Bitmap& image) {
  // PNG limits each side to 2^31 - 1; far below that the caller is wrong.
  constexpr std::uint32_t kMaxSide = 1u << 16;
  if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide ||
      image.dark.size() != std::size_t{image.width} * image.height) {
    return make_error_code(ImageError::pngWrite);
  }
  // Bit depth 1: eight pixels a byte, the leftmost in the high bit, the
  // value being the palette index (PNG, W3C Recommendation, 7.2 "Scanlines").
  const std::size_t stride = (image.width + 7) / 8;
  std::vector<png_byte> rows(stride * image.height, 0);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      if (image.dark[std::size_t{y} * image.width + x] != 0) {
        rows[y * stride + x / 8] |= static_cast<png_byte>(0x80u >> (x % 8));
      }
    }
  }
  std::string out;
  if (!encode(&out, rows.data(), stride, image.width, image.height)) {
    return make_error_code(ImageError::pngWrite);
  }
  return out;
}

}  // namespace flitz::qr
