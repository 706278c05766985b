/*
 * Builds the text that surrounds the file data in an upload. The client calls partHead and
 * closingDelimiter once to add up Content-Length and again to write, so equal arguments must give
 * equal bytes or the announced length would be wrong.
 */
#include "send/form_body.hpp"

namespace flitz::send {

std::string boundaryFrom(const std::array<std::uint8_t, 16>& random) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "----flitzbox";
  for (const auto b : random) {
    // High half first, with a leading zero kept: 0x0f becomes "0f", so the length never varies.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string quotedFileName(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    switch (c) {
      case '"': out += "%22"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      case '\\': out += "\\\\"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string partHead(std::string_view boundary, std::string_view fileName, bool first) {
  std::string out = first ? "--" : "\r\n--";
  out.append(boundary);
  out += "\r\nContent-Disposition: form-data; name=\"files\"; filename=";
  out += quotedFileName(fileName);
  out += "\r\nContent-Type: application/octet-stream\r\n\r\n";
  return out;
}

std::string closingDelimiter(std::string_view boundary, bool anyPart) {
  std::string out = anyPart ? "\r\n--" : "--";
  out.append(boundary);
  out += "--\r\n";
  return out;
}

}  // namespace flitz::send
