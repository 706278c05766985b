// HTTP dates (RFC 9110 section 5.6.7).
//
//   IMF-fixdate  Sun, 06 Nov 1994 08:49:37 GMT   (the only form we send)
//   rfc850-date  Sunday, 06-Nov-94 08:49:37 GMT   (obsolete, still accepted)
//   asctime      Sun Nov  6 08:49:37 1994         (obsolete, still accepted)
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace flitz::http {

// IMF-fixdate of a UTC time; years before 1 or after 9999 are clamped.
std::string formatHttpDate(std::chrono::sys_seconds t);

// Any of the three forms; nothing for anything else. The weekday name must
// be a real one but is not checked against the date. An rfc850 two-digit
// year below 70 is taken as 20xx, else 19xx.
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text);

}  // namespace flitz::http
