/*
 * Parses a Range header into byte ranges clamped to a known size, and decides whether they are
 * served as such. parseRange checks the unit, then walks the comma-separated list, dropping ranges
 * that cannot be satisfied but failing on the first syntax error. Its errors travel as
 * std::error_code through rangeCategory. servedAsRanges then weighs the number of ranges and their
 * total length.
 */
#include "http/range.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "core/ascii.hpp"

namespace flitz::http {

using core::asciiIEquals;
using core::trimBlanks;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// 1*DIGIT, saturating at 2^64-1; none for anything else (signs included).
std::optional<std::uint64_t> parseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // The test is made before multiplying, so n * 10 + d cannot wrap. Once n is kMax, further
    // digits leave it there, yet they are still checked for being digits.
    n = n > (kMax - d) / 10 ? kMax : n * 10 + d;
  }
  return n;
}

bool isTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

class RangeCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "http.range"; }
  std::string message(int ev) const override {
    switch (static_cast<RangeError>(ev)) {
      case RangeError::invalid:
        return "invalid range";
      case RangeError::failedToOverlap:
        return "invalid range: failed to overlap";
    }
    return "range error";
  }
};

}  // namespace

const std::error_category& rangeCategory() {
  // Error codes compare categories by address, so there must be a single instance.
  static const RangeCategory category;
  return category;
}

std::error_code make_error_code(RangeError e) { return {static_cast<int>(e), rangeCategory()}; }

// Needs a length of at least 1: start 0 and length 500 of 1000 give "bytes 0-499/1000".
std::string ByteRange::contentRange(std::uint64_t size) const {
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
         std::to_string(size);
}

Result<std::vector<ByteRange>> parseRange(std::string_view header, std::uint64_t size) {
  std::vector<ByteRange> ranges;
  header = trimBlanks(header);
  if (header.empty()) return ranges;

  std::size_t eq = header.find('=');
  if (eq == std::string_view::npos || eq == 0) return make_error_code(RangeError::invalid);
  std::string_view unit = header.substr(0, eq);
  for (char c : unit) {
    if (!isTokenChar(c)) return make_error_code(RangeError::invalid);
  }
  // Returns before the set is looked at, so even a malformed set under another unit means the
  // whole representation.
  if (!asciiIEquals(unit, "bytes")) return ranges;

  std::string_view set = header.substr(eq + 1);
  bool sawSpec = false;
  while (true) {
    std::size_t comma = set.find(',');
    std::string_view item = trimBlanks(set.substr(0, comma));
    if (!item.empty()) {
      // Tells "bytes=,", which is invalid, from a list whose ranges were all dropped.
      sawSpec = true;
      std::size_t dash = item.find('-');
      if (dash == std::string_view::npos) return make_error_code(RangeError::invalid);
      std::string_view first = trimBlanks(item.substr(0, dash));
      std::string_view last = trimBlanks(item.substr(dash + 1));

      if (first.empty()) {
        auto suffix = parseDigits(last);
        if (!suffix) return make_error_code(RangeError::invalid);
        // RFC 9110 14.1.1: only a suffix-range with a non-zero length is
        // satisfiable; a suffix longer than the representation takes all.
        std::uint64_t n = std::min(*suffix, size);
        // With size 200, "-500" gives start 0 and length 200. "-0" parses but adds nothing.
        if (n > 0) ranges.push_back({size - n, n});
      } else {
        auto start = parseDigits(first);
        if (!start) return make_error_code(RangeError::invalid);
        std::optional<std::uint64_t> end;
        if (!last.empty()) {
          end = parseDigits(last);
          // A reversed range such as "5-2" is a syntax error, whatever the size, and fails the
          // whole header.
          if (!end || *end < *start) return make_error_code(RangeError::invalid);
        }
        if (*start < size) {
          // With size 1000, "500-" ends at 999 and has length 500. start < size means size is at
          // least 1, so size - 1 cannot wrap.
          std::uint64_t lastPos = std::min(end.value_or(kMax), size - 1);
          ranges.push_back({*start, lastPos - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }

  if (!sawSpec) return make_error_code(RangeError::invalid);
  // Every well-formed range was dropped as unsatisfiable.
  if (ranges.empty()) return make_error_code(RangeError::failedToOverlap);
  return ranges;
}

std::uint64_t totalLength(const std::vector<ByteRange>& ranges) {
  std::uint64_t sum = 0;
  // Comparing with the room left under kMax avoids a sum that wraps to a small number and passes
  // the size check in servedAsRanges.
  for (const ByteRange& r : ranges) sum = r.length > kMax - sum ? kMax : sum + r.length;
  return sum;
}

bool servedAsRanges(const std::vector<ByteRange>& ranges, std::uint64_t size) {
  // For size 100, "0-59,40-99" adds up to 120, so the whole representation is served.
  return !ranges.empty() && ranges.size() <= kMaxRanges && totalLength(ranges) <= size;
}

}  // namespace flitz::http
