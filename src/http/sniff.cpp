#include "http/sniff.hpp"

#include <array>
#include <cstdint>

namespace flitz::http {
namespace {

using Bytes = std::string_view;

std::uint8_t at(Bytes d, std::size_t i) { return static_cast<std::uint8_t>(d[i]); }

bool isWhitespace(std::uint8_t b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

bool isBinaryDataByte(std::uint8_t b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

Bytes skipWhitespace(Bytes d) {
  std::size_t i = 0;
  while (i < d.size() && isWhitespace(at(d, i))) ++i;
  return d.substr(i);
}

// A pattern with a mask, WHATWG style: '.' in `mask` marks a byte that may be
// anything, 'x' one that must equal the pattern byte.
bool matchMasked(Bytes d, Bytes pattern, Bytes mask) {
  if (d.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (mask[i] == 'x' && d[i] != pattern[i]) return false;
  }
  return true;
}

bool startsWith(Bytes d, Bytes prefix) { return d.substr(0, prefix.size()) == prefix; }

// "<TAG" compared with ASCII letters folded, then a tag-terminating byte.
bool matchHtmlTag(Bytes d, Bytes tag) {
  if (d.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    std::uint8_t b = at(d, i);
    if (tag[i] >= 'A' && tag[i] <= 'Z') b &= 0xDF;
    if (b != static_cast<std::uint8_t>(tag[i])) return false;
  }
  std::uint8_t term = at(d, tag.size());
  return term == 0x20 || term == 0x3E;
}

// WHATWG "matches the signature for MP4": an "ftyp" box whose major brand
// or one of the compatible brands starts with "mp4".
bool isMp4(Bytes d) {
  if (d.size() < 12) return false;
  std::uint32_t boxSize = (std::uint32_t{at(d, 0)} << 24) | (std::uint32_t{at(d, 1)} << 16) |
                          (std::uint32_t{at(d, 2)} << 8) | std::uint32_t{at(d, 3)};
  if (d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  for (std::size_t read = 16; read < boxSize; read += 4) {
    if (d.substr(read, 3) == "mp4") return true;
  }
  return false;
}

// WHATWG "matches the signature for WebM": an EBML header whose DocType
// element (ID 42 82) holds "webm", possibly after zero padding. Matroska
// files share the EBML magic, so the DocType decides.
bool isWebm(Bytes d) {
  if (d.size() < 4 || !startsWith(d, "\x1A\x45\xDF\xA3")) return false;
  std::size_t iter = 4;
  while (iter < d.size() && iter < 38) {
    if (iter + 1 < d.size() && at(d, iter) == 0x42 && at(d, iter + 1) == 0x82) {
      iter += 2;
      if (iter >= d.size()) break;
      // Length of the EBML variable-size integer: one more than the number
      // of leading zero bits of its first byte, at most 8.
      std::size_t numberSize = 1;
      for (std::uint8_t mask = 0x80; numberSize < 8 && (at(d, iter) & mask) == 0; mask >>= 1) {
        ++numberSize;
      }
      iter += numberSize;
      if (iter + 4 >= d.size()) break;
      std::size_t s = iter;
      while (s < d.size() && at(d, s) == 0) ++s;
      if (d.size() - s >= 4 && d.substr(s, 4) == "webm") return true;
    }
    ++iter;
  }
  return false;
}

constexpr std::array<std::string_view, 17> kHtmlTags = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",      "<BODY",   "<BR", "<P",   "<!--"};

struct Signature {
  std::string_view pattern;
  std::string_view mask;  // empty: every byte must match
  const char* type;
};

// Steps 2 to 5 of the algorithm, tried in order.
constexpr std::string_view kX = "";
const Signature kSignatures[] = {
    {"%!PS-Adobe-", kX, "application/postscript"},
    {"\xFE\xFF", kX, "text/plain; charset=utf-16be"},
    {"\xFF\xFE", kX, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF", kX, "text/plain; charset=utf-8"},
    // Images.
    {std::string_view("\x00\x00\x01\x00", 4), kX, "image/x-icon"},
    {std::string_view("\x00\x00\x02\x00", 4), kX, "image/x-icon"},
    {"BM", kX, "image/bmp"},
    {"GIF87a", kX, "image/gif"},
    {"GIF89a", kX, "image/gif"},
    {"RIFF....WEBPVP", "xxxx....xxxxxx", "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A", kX, "image/png"},
    {"\xFF\xD8\xFF", kX, "image/jpeg"},
    // Audio and video (MP4 and WebM are checked by walking their headers).
    {"FORM....AIFF", "xxxx....xxxx", "audio/aiff"},
    {"ID3", kX, "audio/mpeg"},
    {std::string_view("OggS\x00", 5), kX, "application/ogg"},
    {std::string_view("MThd\x00\x00\x00\x06", 8), kX, "audio/midi"},
    {"RIFF....AVI ", "xxxx....xxxx", "video/avi"},
    {"RIFF....WAVE", "xxxx....xxxx", "audio/wave"},
};

const Signature kArchives[] = {
    {"\x1F\x8B\x08", kX, "application/x-gzip"},
    {"PK\x03\x04", kX, "application/zip"},
    {std::string_view("Rar!\x1A\x07\x00", 7), kX, "application/x-rar-compressed"},
    {std::string_view("Rar!\x1A\x07\x01\x00", 8), kX, "application/x-rar-compressed"},
};

bool matches(Bytes d, const Signature& s) {
  return s.mask.empty() ? startsWith(d, s.pattern) : matchMasked(d, s.pattern, s.mask);
}

}  // namespace

std::string sniffContentType(std::string_view head) {
  Bytes d = head.substr(0, kSniffLength);

  Bytes text = skipWhitespace(d);
  for (std::string_view tag : kHtmlTags) {
    if (matchHtmlTag(text, tag)) return "text/html; charset=utf-8";
  }
  if (startsWith(text, "<?xml")) return "text/xml; charset=utf-8";
  if (startsWith(d, "%PDF-")) return "application/pdf";

  for (const Signature& s : kSignatures) {
    if (matches(d, s)) return s.type;
  }
  if (isMp4(d)) return "video/mp4";
  if (isWebm(d)) return "video/webm";
  for (const Signature& s : kArchives) {
    if (matches(d, s)) return s.type;
  }

  for (std::size_t i = 0; i < d.size(); ++i) {
    if (isBinaryDataByte(at(d, i))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace flitz::http
