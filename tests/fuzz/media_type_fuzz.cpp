// libFuzzer target for media types (Content-Type, a part's
// Content-Disposition) and the multipart boundary taken from them.
//
// Property: a parsed media type written back as a header parses to the same
// value and parameters. Values that a quoted-string can carry are written
// quoted (with backslash escapes); others (line breaks, bytes a decoded
// RFC 2231 value may hold) as an RFC 2231 extended parameter, so both
// parameter forms are read back.
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "mime/media_type.hpp"
#include "mime/multipart.hpp"

namespace {

using namespace flitz::mime;
using fuzz::check;

bool quotable(std::string_view v) {
  return v.find_first_of("\r\n") == std::string_view::npos;
}

std::string write(const MediaType& mt) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = mt.value;
  for (const auto& [name, value] : mt.params) {
    if (quotable(value)) {
      out += "; " + name + "=\"";
      for (char c : value) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      out += "\"";
    } else {
      out += "; " + name + "*=UTF-8''";
      for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        out += '%';
        out += kHex[u >> 4];
        out += kHex[u & 0xF];
      }
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view header = fuzz::asText(data, size);
  const auto mt = parseMediaType(header);
  if (const auto boundary = multipartBoundary(header)) {
    check(mt.has_value() && !boundary->empty(), "a boundary comes from a parsed type");
  }
  if (!mt) return 0;
  check(!mt->value.empty(), "a parsed type is not empty");
  for (const auto& [name, value] : mt->params) {
    check(!name.empty() && name.find('*') == std::string::npos, "parameter names are plain");
  }
  const std::string again = write(*mt);
  const auto reparsed = parseMediaType(again);
  check(reparsed.has_value(), "a written media type parses");
  check(reparsed->value == mt->value && reparsed->params == mt->params, "written media type parses the same");
  return 0;
}
