#include "mime/quoted_printable.hpp"

#include "core/ascii.hpp"

namespace flitz::mime {

using core::hexValue;
using core::isBlank;

namespace {

// The input and output cursors of one decoding pass; the output never
// overtakes the input, so decoding happens in place.
struct Cursor {
  std::span<char> buf;
  std::size_t i = 0;  // next input byte
  std::size_t o = 0;  // next output byte
  bool final = false;
  std::size_t maxHeldBlanks = 0;

  std::size_t n() const { return buf.size(); }
  void keep(char c) {
    buf[o++] = c;
    ++i;
  }
  // Blanks from j on run to the end of the input, perhaps before a lone CR.
  bool blanksReachEnd(std::size_t j) const { return j >= n() || (buf[j] == '\r' && j + 1 >= n()); }
};

// At an '=' (RFC 2045 6.7 rules 2 and 5): an escape, a soft line break or a
// literal '='. False when the bytes so far cannot tell yet.
bool stepEquals(Cursor& c) {
  const std::span<char> buf = c.buf;
  const std::size_t i = c.i;
  if (i + 1 >= c.n()) {
    if (!c.final) return false;
    c.i = c.n();  // a soft line break at the very end
    return true;
  }
  if (hexValue(buf[i + 1]) >= 0) {
    if (i + 2 >= c.n() && !c.final) return false;
    if (i + 2 < c.n() && hexValue(buf[i + 2]) >= 0) {
      buf[c.o++] = static_cast<char>(hexValue(buf[i + 1]) * 16 + hexValue(buf[i + 2]));
      c.i += 3;
    } else {
      c.keep('=');
    }
    return true;
  }
  std::size_t j = i + 1;
  while (j < c.n() && isBlank(buf[j])) ++j;
  if (c.blanksReachEnd(j)) {
    if (c.final) {
      c.i = c.n();
      return true;
    }
    if (j - i - 1 <= c.maxHeldBlanks) return false;
    c.keep('=');
  } else if (buf[j] == '\n') {
    c.i = j + 1;
  } else if (buf[j] == '\r' && buf[j + 1] == '\n') {
    c.i = j + 2;
  } else {
    c.keep('=');
  }
  return true;
}

// At a blank: trailing blanks before a line break are transport padding
// (RFC 2045 6.7 rule 3) and dropped; others are data. False when the bytes
// so far cannot tell yet.
bool stepBlanks(Cursor& c) {
  std::size_t j = c.i;
  while (j < c.n() && isBlank(c.buf[j])) ++j;
  const bool atEnd = c.blanksReachEnd(j);
  if (atEnd && !c.final && j - c.i <= c.maxHeldBlanks) return false;
  const bool padding =
      atEnd ? c.final : (c.buf[j] == '\n' || (c.buf[j] == '\r' && c.buf[j + 1] == '\n'));
  if (padding) {
    c.i = j;
    return true;
  }
  while (c.i < j) c.keep(c.buf[c.i]);
  return true;
}

}  // namespace

QpDecoded decodeQuotedPrintable(std::span<char> buf, bool final, std::size_t maxHeldBlanks) {
  Cursor c{buf, 0, 0, final, maxHeldBlanks};
  while (c.i < c.n()) {
    const char ch = buf[c.i];
    bool advanced = true;
    if (ch == '=') {
      advanced = stepEquals(c);
    } else if (isBlank(ch)) {
      advanced = stepBlanks(c);
    } else {
      c.keep(ch);
    }
    if (!advanced) break;
  }
  return {c.i, c.o};
}

}  // namespace flitz::mime
