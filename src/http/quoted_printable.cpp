/*
 * Decodes quoted-printable text in place, one buffer at a time. The result holds the bytes
 * consumed and the bytes written; writing never overtakes reading, since no step writes more than
 * it consumes. Unless final is set, an undecided tail stays unconsumed.
 */
#include "http/quoted_printable.hpp"

#include "core/ascii.hpp"

namespace flitz::http {

using core::hexValue;
using core::isBlank;

namespace {

}  // namespace

QpDecoded decodeQuotedPrintable(std::span<char> buf, bool final, std::size_t maxHeldBlanks) {
  const std::size_t n = buf.size();
  std::size_t i = 0;
  std::size_t o = 0;
  while (i < n) {
    const char c = buf[i];
    if (c == '=') {
      if (i + 1 >= n) {
        if (!final) break;
        i = n;  // a soft line break at the very end
        continue;
      }
      if (hexValue(buf[i + 1]) >= 0) {
        // "ab=4" stops with 2 consumed and 2 written, because the second hex digit may still come.
        if (i + 2 >= n && !final) break;
        if (i + 2 < n && hexValue(buf[i + 2]) >= 0) {
          buf[o++] = static_cast<char>(hexValue(buf[i + 1]) * 16 + hexValue(buf[i + 2]));
          i += 3;
          continue;
        }
        buf[o++] = '=';
        ++i;
        continue;
      }
      std::size_t j = i + 1;
      while (j < n && isBlank(buf[j])) ++j;
      if (j >= n || (buf[j] == '\r' && j + 1 >= n)) {
        if (final) {
          i = n;
          continue;
        }
        // Past this limit the wait ends and '=' is kept as text, so a long run of blanks cannot
        // stall decoding.
        if (j - i - 1 <= maxHeldBlanks) break;
        buf[o++] = '=';
        ++i;
        continue;
      }
      if (buf[j] == '\n') {
        i = j + 1;
        continue;
      }
      // Reading j + 1 stays in range: a '\r' at the end was handled above.
      if (buf[j] == '\r' && buf[j + 1] == '\n') {
        i = j + 2;
        continue;
      }
      buf[o++] = '=';
      ++i;
      continue;
    }
    if (isBlank(c)) {
      std::size_t j = i;
      while (j < n && isBlank(buf[j])) ++j;
      const bool atEnd = j >= n || (buf[j] == '\r' && j + 1 >= n);
      if (atEnd && !final && j - i <= maxHeldBlanks) break;
      const bool padding = atEnd ? final : (buf[j] == '\n' || (buf[j] == '\r' && buf[j + 1] == '\n'));
      if (padding) {
        i = j;
        continue;
      }
      while (i < j) buf[o++] = buf[i++];
      continue;
    }
    buf[o++] = c;
    ++i;
  }
  return {i, o};
}

}  // namespace flitz::http
