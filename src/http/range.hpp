// The Range request header (RFC 9110 section 14.2) as byte ranges of a
// representation of known size.
//
//   Range = range-unit "=" range-set
//   range-set = 1#( int-range / suffix-range )
//   int-range = first-pos "-" [ last-pos ]     e.g. "0-499", "500-"
//   suffix-range = "-" suffix-length           e.g. "-500" (the last 500)
//
// Leniency: the unit "bytes" is matched without regard to letter case
// (range units are case-insensitive, section 14.1), blanks and tabs around
// each range and around its numbers are skipped, and empty list elements are
// ignored. Numbers too large for 64 bits saturate rather than fail, so a
// huge first-pos simply fails to overlap and a huge last-pos is clamped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/result.hpp"

namespace flitz::http {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;  // never 0 in a parse result

  // "bytes first-last/size", the Content-Range value of this range.
  std::string contentRange(std::uint64_t size) const;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

enum class RangeError {
  invalid = 1,      // "invalid range": the header does not parse
  failedToOverlap,  // "invalid range: failed to overlap": nothing satisfiable
};
const std::error_category& rangeCategory();
std::error_code make_error_code(RangeError e);

// The ranges in the order requested, each clamped to the representation.
// Unsatisfiable ranges (first-pos at or past the end, a suffix of length 0,
// any range of an empty representation) are dropped; when that leaves none,
// the result is failedToOverlap. A syntax error anywhere gives invalid.
// An empty vector means "serve the whole representation": the header was
// empty or names a range unit other than bytes, which a server must ignore
// (section 14.2).
Result<std::vector<ByteRange>> parseRange(std::string_view header, std::uint64_t size);

// The sum of the ranges' lengths, saturating.
std::uint64_t totalLength(const std::vector<ByteRange>& ranges);

// The most ranges one answer serves as such. Every part of a
// multipart/byteranges answer costs a part header and a write of its own,
// so a few thousand one-byte ranges in one header cost the server many
// times what the whole file does; past this many, the request gets the
// whole file (200). Readers and download managers ask for one range, or a
// handful; 64 keeps the worst answer near the cost of the whole file (for
// comparison: Apache's MaxRanges defaults to 200, nginx's max_ranges has
// no default).
inline constexpr std::size_t kMaxRanges = 64;

// Whether parsed ranges are served as ranges (206) rather than as the whole
// representation (200): there are at most kMaxRanges of them and they add
// up to no more than `size` (overlapping ranges can ask for the same bytes
// many times over). Either way a range answer never sends more file bytes
// than the whole file, nor more than kMaxRanges parts.
bool servedAsRanges(const std::vector<ByteRange>& ranges, std::uint64_t size);

}  // namespace flitz::http

template <>
struct std::is_error_code_enum<flitz::http::RangeError> : std::true_type {};
