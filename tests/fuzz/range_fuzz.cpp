// libFuzzer target for the Range header and its If-Range condition.
//
// Input: three lines, "size", "Range value", "If-Range value" (the size is
// decimal, saturating; anything else counts as 0).
//
// Properties:
// - every range lies inside the file and is non-empty, even for sizes and
//   positions near 2^64;
// - the ranges written back as a header ("bytes=a-b,...") parse to the same
//   ranges (what a client resends after a redirect must mean the same);
// - Content-Range names exactly the range;
// - ranges served as such are at most kMaxRanges and never add up to more
//   than the file;
// - If-Range is honoured only for the file's own date, never for an entity
//   tag, and always for the file's date as we send it.
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "core/ascii.hpp"
#include "fuzz_check.hpp"
#include "http/http_date.hpp"
#include "http/range.hpp"
#include "http/static_file.hpp"

namespace {

using namespace flitz::http;
using fuzz::check;

std::uint64_t parseSize(std::string_view s) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    const auto d = static_cast<std::uint64_t>(c - '0');
    n = n > (kMax - d) / 10 ? kMax : n * 10 + d;
  }
  return n;
}

void checkRanges(std::string_view header, std::uint64_t size) {
  const auto parsed = parseRange(header, size);
  if (!parsed) {
    check(parsed.error() == RangeError::invalid || parsed.error() == RangeError::failedToOverlap,
          "a range error is one of ours");
    return;
  }
  const auto& ranges = *parsed;
  if (ranges.empty()) return;  // the whole file
  std::string again = "bytes=";
  for (const ByteRange& r : ranges) {
    check(r.length > 0, "range not empty");
    check(r.start < size && r.length <= size - r.start, "range inside the file");
    const std::string last = std::to_string(r.start + r.length - 1);
    check(r.contentRange(size) ==
              "bytes " + std::to_string(r.start) + "-" + last + "/" + std::to_string(size),
          "Content-Range names the range");
    if (again.size() > 6) again += ",";
    again += std::to_string(r.start) + "-" + last;
  }
  check(totalLength(ranges) >= ranges.front().length, "total saturates, never wraps");
  if (servedAsRanges(ranges, size)) {
    check(ranges.size() <= kMaxRanges && totalLength(ranges) <= size, "a range answer costs no more than the file");
  }
  const auto reparsed = parseRange(again, size);
  check(reparsed && *reparsed == ranges, "written ranges parse back the same");
}

void checkIfRange(std::string_view range, std::string_view ifRange) {
  using std::chrono::sys_seconds;
  const sys_seconds modified{std::chrono::seconds{784111777}};  // Sun, 06 Nov 1994 08:49:37 GMT
  Fields h;
  // A blank Range means no range, and If-Range is then not looked at.
  const std::string_view rangeLine = fuzz::oneLine(range);
  h.set(Field::range, flitz::core::trimBlanks(rangeLine).empty() ? std::string_view("bytes=0-0") : rangeLine);
  h.set(Field::if_range, fuzz::oneLine(ifRange));
  const auto verdict = evaluateConditions("GET", h, modified);
  const std::string_view sent = flitz::core::trimBlanks({h[Field::if_range].data(), h[Field::if_range].size()});
  if (verdict.honourRange && !sent.empty()) {
    const auto date = parseHttpDate(sent);
    check(date && *date == modified, "If-Range honoured only for the file's date");
  }
  h.set(Field::if_range, formatHttpDate(modified));
  check(evaluateConditions("GET", h, modified).honourRange, "If-Range with the file's date is honoured");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto f = fuzz::fields(fuzz::asText(data, size), 3);
  checkRanges(f[1], parseSize(f[0]));
  checkIfRange(f[1], f[2]);
  return 0;
}
