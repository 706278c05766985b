// The Content-Disposition of an outbox download.
//
//   attachment; filename="<quoted>"; filename*=UTF-8''<percent-encoded>
//
// Browsers take filename* (RFC 6266 4.3, RFC 8187) and so get the exact
// UTF-8 name; filename is the fallback for older clients. Neither form ever
// puts a control character, quotation mark or line break into the header.
#pragma once

#include <string>
#include <string_view>

namespace flitz::transfer {

// The name as a double-quoted string with backslash escapes. Printable
// characters (Unicode general categories L, M, N, P, S and the ASCII blank)
// stay as UTF-8. " and \ get a backslash; BEL BS FF LF CR HT VT become \a \b
// \f \n \r \t \v; other characters below U+0020, and U+007F, become \x and
// two lower-case hex digits; any other character that is not printable
// (non-ASCII spaces, format characters, private use, unassigned) becomes
// \u and four lower-case hex digits, or \U and eight above U+FFFF. A byte
// that is not part of valid UTF-8 becomes \x and its two hex digits.
std::string quoteName(std::string_view name);

// The value of filename* (RFC 8187 3.2.1): RFC 8187's attr-char (ASCII
// letters and digits and ! # $ & + - . ^ _ ` | ~) stays; every other byte
// becomes "%" and two upper-case hex digits (a blank is %20, ":" %3A).
// Names of letters, digits, "-", "." and "_" come out as they are.
std::string escapeAttrValue(std::string_view name);

// The whole header value for `name`.
std::string attachmentDisposition(std::string_view name);

// Whether the code point counts as printable for quoteName.
bool isPrintableCodePoint(char32_t c);

}  // namespace flitz::transfer
