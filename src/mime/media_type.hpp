// Media types and their parameters: Content-Type and Content-Disposition.
//
//   value   = type [ "/" subtype ] *( ";" attribute "=" ( token | quoted ) )
//
// (RFC 2045 5.1, RFC 6266 4.1). Parameter names are folded to lower case.
// RFC 2231 extended parameters ("name*=utf-8''%C3%A4", and continuations
// "name*0", "name*1*", ...) are decoded and stored under the plain name,
// where they win over a plain "name=" of the same header. Only the
// charsets UTF-8 and US-ASCII are decoded; an extended value that does not
// decode leaves the plain one in place.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace flitz::mime {

struct MediaType {
  std::string value;  // "multipart/form-data", "form-data": lower case, trimmed
  std::map<std::string, std::string> params;
};

// Nothing when the type is not a token (with an optional "/subtype"), a
// parameter is malformed, or one name is given twice with different values.
// A trailing ";" is accepted. Pure; no allocation beyond the result.
std::optional<MediaType> parseMediaType(std::string_view header);

// The RFC 2231 "charset'language'percent-encoded" form; nothing for another
// charset than UTF-8/US-ASCII (any letter case) or a bad %-escape.
std::optional<std::string> decodeRfc2231(std::string_view v);

}  // namespace flitz::mime
