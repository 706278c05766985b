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

}  // namespace flitz::core
