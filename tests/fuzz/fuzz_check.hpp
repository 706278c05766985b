// What every fuzz target shares: a property that does not hold aborts, so
// libFuzzer and the corpus replay both report it as a crash with the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace fuzz {

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
  }
}

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at '\n' into exactly n fields; missing ones are empty and
// the last takes the rest, line breaks included.
inline std::vector<std::string_view> fields(std::string_view in, std::size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    const std::size_t nl = in.find('\n');
    out.push_back(in.substr(0, nl));
    in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
  }
  out.push_back(in);
  return out;
}

// A header field value as the HTTP/1.1 parser can hand it over: one line.
inline std::string_view oneLine(std::string_view v) { return v.substr(0, v.find_first_of("\r\n")); }

}  // namespace fuzz
