// libFuzzer target for file names in both directions: the name a phone
// sends in a part's Content-Disposition (RFC 2231 filename*, and a part body
// in quoted-printable), and the header we write for an outbox download.
//
// Input: the first byte picks a piece size, the rest is used as a
// Content-Disposition value, as a file name and as a quoted-printable body.
//
// Properties:
// - the download header for any name is one clean header line (no control
//   character at all), its filename parameter parses, and its filename*
//   gives the exact name back;
// - the escaped path segment decodes to the name and holds only URL path
//   characters;
// - quoted-printable decoded in small pieces gives what decoding it whole
//   gives, never writes ahead of its input, and always makes progress.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "http/router.hpp"
#include "mime/media_type.hpp"
#include "mime/multipart.hpp"
#include "mime/quoted_printable.hpp"
#include "transfer/content_disposition.hpp"

namespace {

using namespace flitz;
using fuzz::check;

void checkDownloadHeader(std::string_view name) {
  const std::string header = transfer::attachmentDisposition(name);
  for (char c : header) {
    const auto u = static_cast<unsigned char>(c);
    check(u >= 0x20 && u != 0x7F, "no control character in the header");
  }
  // filename* is the name escaped as a URL path segment, which leaves
  // ":", "=" and "@" as they are; RFC 8187 attr-chars do not include them,
  // so the two parameters are read back separately rather than with the
  // strict media type parser.
  const std::string_view ext = "; filename*=";
  const std::size_t at = header.rfind(ext);
  check(at != std::string::npos, "filename* present");
  const auto quoted = mime::parseMediaType(std::string_view(header).substr(0, at));
  check(quoted && quoted->value == "attachment" && quoted->params.contains("filename"), "filename parses");
  const auto decoded = mime::decodeRfc2231(std::string_view(header).substr(at + ext.size()));
  check(decoded && *decoded == name, "filename* gives the exact name back");

  const std::string value = transfer::escapeAttrValue(name);
  check(value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!#$&+-.^_`|~%") ==
            std::string::npos,
        "attr-char and percent escapes only");
  check(http::percentDecode(value) == name, "the value decodes to the name");
}

constexpr std::size_t kHoldAll = std::numeric_limits<std::size_t>::max();

std::string decodeWhole(std::string_view body) {
  std::string buf(body);
  const auto r = mime::decodeQuotedPrintable(std::span<char>(buf), true, kHoldAll);
  check(r.consumed == buf.size(), "final decoding takes everything");
  check(r.produced <= r.consumed, "output never runs ahead");
  buf.resize(r.produced);
  return buf;
}

std::string decodeInPieces(std::string_view body, std::size_t piece, std::size_t maxHeld) {
  std::string buf;
  std::string out;
  std::size_t offered = 0;
  while (offered < body.size()) {
    const std::size_t n = std::min(piece, body.size() - offered);
    buf.append(body.substr(offered, n));
    offered += n;
    const auto r = mime::decodeQuotedPrintable(std::span<char>(buf), false, maxHeld);
    check(r.consumed <= buf.size() && r.produced <= r.consumed, "output never runs ahead");
    // What is held back is only an unfinished escape or a run of blanks.
    check(buf.size() - r.consumed <= std::min(maxHeld, buf.size()) + 3, "holds back a bounded tail");
    out.append(buf, 0, r.produced);
    buf.erase(0, r.consumed);
  }
  const auto r = mime::decodeQuotedPrintable(std::span<char>(buf), true, maxHeld);
  check(r.consumed == buf.size(), "final decoding takes everything");
  out.append(buf, 0, r.produced);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  const std::string_view text = fuzz::asText(data + 1, size - 1);

  mime::PartHeader part;
  part.fields.emplace_back("Content-Disposition", std::string(text));
  const std::string sent = mime::partFileName(part);
  if (!sent.empty()) check(mime::parseMediaType(text).has_value(), "a file name comes from a parsed header");
  (void)mime::decodeRfc2231(text);

  checkDownloadHeader(text);

  check(decodeInPieces(text, piece, kHoldAll) == decodeWhole(text), "pieces decode like the whole");
  // With a small hold limit long blank runs are let through early; only
  // the bounds are checked then.
  (void)decodeInPieces(text, piece, 4);
  return 0;
}
