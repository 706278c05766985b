// Build-time tool: scales the 256-pixel logo down to the icon sizes the
// hicolor theme asks for.
//
//   flitzbox-scale-icon IN.png OUT.png SIZE
//
// Each output pixel is the area-weighted mean of the input pixels it covers
// (a box filter over exact fractional footprints), computed on
// premultiplied alpha: the transparent corners around the round emblem
// carry arbitrary colour, and averaging them unweighted would draw a dark
// fringe around the disc. Only shrinking is supported; the output is
// byte-for-byte the same on every run, so packages built twice match.
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Image {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<unsigned char> rgba;  // 8 bits per channel, straight alpha
};

bool readRgba(const char* path, Image& out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path)) {
    std::fprintf(stderr, "%s: %s\n", path, image.message);
    return false;
  }
  image.format = PNG_FORMAT_RGBA;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::fprintf(stderr, "%s: %s\n", path, image.message);
    png_image_free(&image);
    return false;
  }
  return true;
}

bool writeRgba(const char* path, const Image& in) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = in.width;
  image.height = in.height;
  image.format = PNG_FORMAT_RGBA;
  if (!png_image_write_to_file(&image, path, 0, in.rgba.data(), 0, nullptr)) {
    std::fprintf(stderr, "%s: %s\n", path, image.message);
    return false;
  }
  return true;
}

// Overlap of the source cell [i, i+1) with the footprint [lo, hi).
double overlap(unsigned i, double lo, double hi) {
  return std::fmax(0.0, std::fmin(hi, i + 1.0) - std::fmax(lo, double(i)));
}

Image shrink(const Image& in, unsigned size) {
  Image out{size, size, std::vector<unsigned char>(std::size_t(size) * size * 4)};
  const double sx = double(in.width) / size;
  const double sy = double(in.height) / size;
  for (unsigned oy = 0; oy < size; ++oy) {
    const double y0 = oy * sy, y1 = (oy + 1) * sy;
    for (unsigned ox = 0; ox < size; ++ox) {
      const double x0 = ox * sx, x1 = (ox + 1) * sx;
      double premul[3] = {0, 0, 0};
      double alpha = 0, area = 0;
      for (unsigned y = unsigned(y0); y < in.height && y < y1; ++y) {
        const double wy = overlap(y, y0, y1);
        for (unsigned x = unsigned(x0); x < in.width && x < x1; ++x) {
          const double w = wy * overlap(x, x0, x1);
          const unsigned char* p = &in.rgba[(std::size_t(y) * in.width + x) * 4];
          const double a = p[3] / 255.0;
          for (int c = 0; c < 3; ++c) premul[c] += w * a * p[c];
          alpha += w * a;
          area += w;
        }
      }
      unsigned char* q = &out.rgba[(std::size_t(oy) * size + ox) * 4];
      for (int c = 0; c < 3; ++c) q[c] = alpha > 0 ? (unsigned char)std::lround(premul[c] / alpha) : 0;
      q[3] = (unsigned char)std::lround(255.0 * alpha / area);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s IN.png OUT.png SIZE\n", argv[0]);
    return 2;
  }
  const long size = std::strtol(argv[3], nullptr, 10);
  Image in;
  if (!readRgba(argv[1], in)) return 1;
  if (size < 1 || unsigned(size) > in.width || unsigned(size) > in.height) {
    std::fprintf(stderr, "%s: size must be between 1 and the input size\n", argv[3]);
    return 2;
  }
  return writeRgba(argv[2], shrink(in, unsigned(size))) ? 0 : 1;
}
