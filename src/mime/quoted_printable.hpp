// Quoted-printable decoding (RFC 2045 6.7), in place and in pieces.
#pragma once

#include <cstddef>
#include <span>

namespace flitz::mime {

struct QpDecoded {
  std::size_t consumed = 0;  // input bytes used
  std::size_t produced = 0;  // decoded bytes, written to buf[0, produced)
};

// Decodes buf in place (the output never runs ahead of the input). Unless
// `final`, a tail whose meaning depends on what follows ("=", "=4", "= \r",
// a run of blanks of at most maxHeldBlanks) is left unconsumed; with
// `final` the data ends here, so a last "=" and blanks at the end are
// dropped.
//
// Lenient, like mail readers: "=" + two hex digits (either case) is a byte;
// "=" + blanks + line break is a soft line break and vanishes; any other "="
// stays literally. Blanks before a line break are transport padding (rule 3)
// and vanish; line breaks themselves are kept as sent.
QpDecoded decodeQuotedPrintable(std::span<char> buf, bool final, std::size_t maxHeldBlanks);

}  // namespace flitz::mime
