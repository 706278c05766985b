// libFuzzer target for HTTP dates (If-Modified-Since, If-Unmodified-Since,
// If-Range).
//
// Properties:
// - a parsed date, written as IMF-fixdate, parses back to the same second
//   (clamped to years 1..9999, all the writer can say; "0000" is a valid
//   year to read);
// - the writer always gives the 29-byte IMF-fixdate form, for any time
//   (the first eight input bytes as seconds), and it parses back to the
//   time clamped to years 1..9999.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "http/http_date.hpp"

namespace {

using namespace std::chrono;
constexpr sys_seconds kMin = sys_days(year(1) / January / 1);
constexpr sys_seconds kMax = sys_days(year(9999) / December / 31) + hours(23) + minutes(59) + seconds(59);
using flitz::http::formatHttpDate;
using flitz::http::parseHttpDate;
using fuzz::check;

void checkWritten(sys_seconds t) {
  const std::string text = formatHttpDate(t);
  check(text.size() == 29 && text.ends_with(" GMT"), "IMF-fixdate form");
  const auto back = parseHttpDate(text);
  check(back && *back == std::clamp(t, kMin, kMax), "a written date parses back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = parseHttpDate(fuzz::asText(data, size));
  if (parsed) {
    const auto back = parseHttpDate(formatHttpDate(*parsed));
    check(back && *back == std::clamp(*parsed, kMin, kMax), "a parsed date survives writing");
  }
  if (size >= 8) {
    std::int64_t secs = 0;
    std::memcpy(&secs, data, sizeof secs);
    checkWritten(sys_seconds{seconds{secs}});
  }
  return 0;
}
