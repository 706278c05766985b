// UTF-8 helpers shared by the name and path rules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace flitz::core {

inline constexpr char32_t kBadUtf8 = 0xFFFFFFFF;

// Decodes one code point at s[i], advancing i. A byte that does not start a
// valid, shortest-form sequence (or a surrogate) yields kBadUtf8 and
// advances by exactly one byte, so every bad byte counts once.
char32_t nextCodePoint(std::string_view s, std::size_t& i);

// White space by the Unicode White_Space property: ASCII \t \n \v \f \r and
// blank, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000.
bool isUnicodeSpace(char32_t c);

// s without white space at both ends.
std::string_view trimUnicodeSpace(std::string_view s);

// Appends the UTF-8 form of c.
void appendUtf8(std::string& out, char32_t c);

// The bidirectional formatting controls (Unicode's Bidi_Control property):
// U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069. Shown as they are,
// they reorder the text around them: "rechnung\u202Egpj.exe" reads as
// "rechnungexe.jpg".
bool isBidiControl(char32_t c);

// Text from outside (a name a peer chose) made fit to be shown to a person,
// in a notification, the status item or a log line: nothing in it can break
// the line, reach a terminal as an escape sequence or reorder what is shown.
//   C0 controls and DEL             \x and two lower-case hex digits (\x0a)
//   a byte that is not valid UTF-8  \x and its hex digits (\xff)
//   C1 controls (U+0080-U+009F),    \u and four lower-case hex digits
//   U+2028, U+2029, bidi controls   (\u0085, \u2028, \u202e)
// Everything else stays as it is, spaces and backslashes included, so the
// name is still recognisable; the escape is for showing, not for decoding.
// The result is valid UTF-8.
std::string escapeControls(std::string_view text);

}  // namespace flitz::core
