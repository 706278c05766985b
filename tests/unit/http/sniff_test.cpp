/*
 * Checks how sniffContentType picks a Content-Type from the leading bytes of a body. A table pairs
 * byte strings with the type expected for each, and one loop runs the rows, so a further signature
 * needs only a further row. A separate test pins the edge of the inspected window, taking its size
 * from kSniffLength rather than from a literal.
 */
#include "http/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace flitz::http {
namespace {

using namespace std::string_literals;

// data is a std::string and not a C string because many signatures contain NUL bytes; what names
// the row when it fails.
struct Case {
  const char* what;
  std::string data;
  const char* want;
};

constexpr const char* kHtml = "text/html; charset=utf-8";
// The fallback for empty input and for data without a signature, as long as no binary control byte
// such as 0x00, 0x08 or 0x1F occurs; CR, LF, escape and form feed do not count as binary.
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kBinary = "application/octet-stream";

// An MP4 "ftyp" box: size, "ftyp", major brand, minor version, brands.
std::string ftyp(const std::string& major, const std::string& compatible) {
  // The s suffix keeps the four NULs of the minor version. A plain literal would append nothing
  // and move the compatible brands from offset 16 to 12.
  std::string body = "ftyp" + major + "\0\0\0\0"s + compatible;
  // The box size includes its own four bytes: for "mp42" and "isom" the body is 16 bytes and the
  // size 20.
  std::size_t size = body.size() + 4;
  // Big-endian, so 20 is written as 00 00 00 14.
  std::string box = {char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
  return box + body;
}

TEST(Sniff, SignatureTable) {
  // Rows that need a NUL inside or at the end carry the s suffix, since a plain literal stops at
  // its first NUL. Literals are split where the next letter is a hex digit, as in "\x00" "cd", or
  // the escape would swallow it.
  const Case cases[] = {
      {"empty", "", kText},
      // HTML: white space skipped, letters in any case, tag terminated.
      {"doctype", "<!DOCTYPE html><p>", kHtml},
      {"doctype lower", "<!doctype HTML>", kHtml},
      {"leading ws", " \t\r\n\x0C<html>", kHtml},
      {"head", "<HEAD>", kHtml},
      {"script", "<script src=x>", kHtml},
      {"iframe", "<iframe>", kHtml},
      {"h1", "<h1>x</h1>", kHtml},
      {"div", "<div>", kHtml},
      {"font", "<font>", kHtml},
      {"table", "<table>", kHtml},
      {"a", "<a href=x>", kHtml},
      {"style", "<style>", kHtml},
      {"title", "<title>", kHtml},
      {"b", "<b>bold", kHtml},
      {"body", "<BODY>", kHtml},
      {"br", "<br>", kHtml},
      {"p", "<p>", kHtml},
      {"comment", "<!-- x -->", kHtml},
      {"tag not terminated", "<bx>", kText},
      {"tag at end of data", "<html", kText},
      {"abbr is not a", "<abbr>", kText},
      {"vertical tab is not ws", "\x0B<html>", kBinary},
      // XML, PDF, PostScript.
      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml after ws", "\n <?xml ", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7\n%\xE2\xE3\xCF\xD3", "application/pdf"},
      {"pdf not after ws", " %PDF-1.7", kText},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      // Byte-order marks.
      {"utf16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf8 bom", "\xEF\xBB\xBFhallo", "text/plain; charset=utf-8"},
      // Images.
      {"ico", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"cur", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"bmp", "BM\x3A\x00\x00\x00"s, "image/bmp"},
      {"gif87", "GIF87a\x01\x00", "image/gif"},
      {"gif89", "GIF89a\x01\x00", "image/gif"},
      {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      // Audio and video.
      {"aiff", "FORM\x00\x00\x00\x10" "AIFF"s, "audio/aiff"},
      {"mp3 id3", "ID3\x04\x00\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi", "RIFF\x10\x00\x00\x00" "AVI LIST"s, "video/avi"},
      {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"mp4 major brand", ftyp("mp42", "isom"), "video/mp4"},
      {"mp4 compatible brand", ftyp("isom", "iso2mp41"), "video/mp4"},
      {"ftyp without mp4 brand", ftyp("qt  ", "qt  "), kBinary},
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87\x81\x02"s, "video/webm"},
      {"webm padded", "\x1A\x45\xDF\xA3\x42\x82\x88\x00\x00\x00\x00webm\x42\x87\x81\x02"s, "video/webm"},
      {"matroska", "\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska\x42\x87\x81\x02"s, kBinary},
      // Archives.
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"rar5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      // Text or binary.
      {"plain", "Hallo Welt\r\n", kText},
      {"utf8 umlaut", "Gr\xC3\xBC\xC3\x9F" "e\n", kText},
      {"escape and form feed are text", "\x1B[0m\x0C", kText},
      {"nul", "ab\x00" "cd"s, kBinary},
      {"backspace", "ab\x08", kBinary},
      {"unit separator", "ab\x1F", kBinary},
      {"delete is text", "ab\x7F", kText},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sniffContentType(c.data), c.want) << c.what;
  }
}

TEST(Sniff, LooksAtTheFirst512BytesOnly) {
  // With a window of 512 the added NUL sits at index 512, just outside, and the data stays text.
  // Dropping one letter moves it to index 511, the last byte looked at, and the result turns
  // binary.
  std::string text(kSniffLength, 'a');
  EXPECT_EQ(sniffContentType(text + "\x00"s), kText);
  EXPECT_EQ(sniffContentType(text.substr(1) + "\x00"s), kBinary);
}

}  // namespace
}  // namespace flitz::http
