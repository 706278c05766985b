// Hand-written DNS wire fixtures: "09 '_flitzbox 04 '_tcp 00" is the byte 9,
// the ASCII text _flitzbox, the byte 4, and so on. Tokens are separated by
// blanks; a token starting with ' is text (without blanks), others are hex.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace flitz::presence::test {

inline std::vector<std::uint8_t> wire(const std::string& text) {
  std::vector<std::uint8_t> out;
  std::istringstream in(text);
  std::string token;
  while (in >> token) {
    if (token[0] == '\'') {
      out.insert(out.end(), token.begin() + 1, token.end());
    } else {
      out.push_back(static_cast<std::uint8_t>(std::stoul(token, nullptr, 16)));
    }
  }
  return out;
}

}  // namespace flitz::presence::test
