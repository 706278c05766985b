/*
 * Both functions walk the input with an index that nextCodePoint advances past whatever it
 * decoded. Valid sequences are copied as their original bytes, never re-encoded; appendJsonString
 * decodes only from 0x80 upwards and handles ASCII byte by byte.
 */
#include "core/json_string.hpp"

#include "core/text.hpp"

namespace flitz::core {

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Plain char may be signed, and then the comparison with 0x80 would never hold.
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      std::size_t start = i;
      char32_t cp = nextCodePoint(s, i);
      if (cp == kBadUtf8) {
        out.append("\\ufffd");
      } else if (cp == 0x2028 || cp == 0x2029) {
        out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
      } else {
        out.append(s.substr(start, i - start));
      }
      continue;
    }
    ++i;
    switch (b) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '<': out.append("\\u003c"); break;
      case '>': out.append("\\u003e"); break;
      case '&': out.append("\\u0026"); break;
      default:
        if (b < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
        } else {
          out.push_back(static_cast<char>(b));
        }
    }
  }
  out.push_back('"');
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  // Only a starting size: a replaced byte grows to three, so the result can be longer than the
  // input.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t cp = nextCodePoint(s, i);
    if (cp == kBadUtf8) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace flitz::core
