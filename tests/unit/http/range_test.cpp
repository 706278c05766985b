/*
 * Follows a Range header from its text to the decision how to reply. parseRange turns the header
 * and the file size into a list of ByteRange, or an error whose message is the reply text.
 * contentRange, totalLength and servedAsRanges then work on such ranges without the header. A
 * ByteRange holds a start and a length, not a first and last byte as the header does, so many
 * expected values differ from the header by one.
 */
#include "http/range.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace flitz::http {
namespace {

// Valid offsets run from 0 to 999, so "bytes=999-" is one byte and "bytes=1000-" is already past
// the end.
constexpr std::uint64_t kSize = 1000;

// An empty want together with kOk means the header is ignored, which differs from failedToOverlap,
// where ranges were asked for but none fits.
struct Case {
  const char* header;
  std::uint64_t size;
  std::vector<ByteRange> want;  // when err is none
  RangeError err;               // invalid value 0 = success
};

// The loop picks its branch by this value, so no enumerator of RangeError may be zero, or its rows
// would be checked as successes.
constexpr auto kOk = static_cast<RangeError>(0);

TEST(RangeHeader, ParsesAndClampsEverySpecForm) {
  // For "bytes=900-5000" the end is clamped to 999, leaving 1000 - 900 = 100 bytes. Numbers too
  // large for 64 bits are not syntax errors: as an end they clamp to the file, as a start they lie
  // past it. The last row has an empty file and still wants invalid, so a reversed range is
  // reported ahead of the missing overlap.
  const Case cases[] = {
      // Ignored: no header, or a unit we do not know (RFC 9110 14.2).
      {"", kSize, {}, kOk},
      {"items=0-5", kSize, {}, kOk},
      // int-range, open and closed, clamped at the end.
      {"bytes=0-499", kSize, {{0, 500}}, kOk},
      {"bytes=500-", kSize, {{500, 500}}, kOk},
      {"bytes=999-", kSize, {{999, 1}}, kOk},
      {"bytes=0-0", kSize, {{0, 1}}, kOk},
      {"bytes=900-5000", kSize, {{900, 100}}, kOk},
      {"bytes=0-99999999999999999999999", kSize, {{0, 1000}}, kOk},
      // suffix-range; longer than the file takes the whole file.
      {"bytes=-1", kSize, {{999, 1}}, kOk},
      {"bytes=-500", kSize, {{500, 500}}, kOk},
      {"bytes=-5000", kSize, {{0, 1000}}, kOk},
      // Several, in request order, overlaps kept.
      {"bytes=0-1,5-9", kSize, {{0, 2}, {5, 5}}, kOk},
      {"bytes=500-,0-9,-1", kSize, {{500, 500}, {0, 10}, {999, 1}}, kOk},
      {"bytes=0-9,0-9", kSize, {{0, 10}, {0, 10}}, kOk},
      // Leniency: unit case, blanks, empty list elements.
      {"Bytes=0-1", kSize, {{0, 2}}, kOk},
      {"BYTES=0-1", kSize, {{0, 2}}, kOk},
      {"bytes= 0-1 ,\t5-9 ", kSize, {{0, 2}, {5, 5}}, kOk},
      {"bytes=0 - 1", kSize, {{0, 2}}, kOk},
      {"bytes=,0-1,,", kSize, {{0, 2}}, kOk},
      // Unsatisfiable members are dropped while others remain.
      {"bytes=2000-3000,0-1", kSize, {{0, 2}}, kOk},
      {"bytes=-0,0-1", kSize, {{0, 2}}, kOk},
      // Nothing overlaps.
      {"bytes=1000-", kSize, {}, RangeError::failedToOverlap},
      {"bytes=1000-2000", kSize, {}, RangeError::failedToOverlap},
      {"bytes=99999999999999999999999-", kSize, {}, RangeError::failedToOverlap},
      {"bytes=-0", kSize, {}, RangeError::failedToOverlap},
      {"bytes=0-", 0, {}, RangeError::failedToOverlap},
      {"bytes=-5", 0, {}, RangeError::failedToOverlap},
      // Syntax errors win over anything satisfiable in the same header.
      {"bytes=", kSize, {}, RangeError::invalid},
      {"bytes=,", kSize, {}, RangeError::invalid},
      {"bytes", kSize, {}, RangeError::invalid},
      {"=0-1", kSize, {}, RangeError::invalid},
      {"bytes=5", kSize, {}, RangeError::invalid},
      {"bytes=-", kSize, {}, RangeError::invalid},
      {"bytes=--5", kSize, {}, RangeError::invalid},
      {"bytes=a-b", kSize, {}, RangeError::invalid},
      {"bytes=+1-2", kSize, {}, RangeError::invalid},
      {"bytes=1-+2", kSize, {}, RangeError::invalid},
      {"bytes=5-4", kSize, {}, RangeError::invalid},
      {"bytes=0-1,5-4", kSize, {}, RangeError::invalid},
      {"bytes=0-1,x", kSize, {}, RangeError::invalid},
      {"bytes=0x10-20", kSize, {}, RangeError::invalid},
      {"by tes=0-1", kSize, {}, RangeError::invalid},
      {"bytes=5-4", 0, {}, RangeError::invalid},
  };
  for (const Case& c : cases) {
    auto got = parseRange(c.header, c.size);
    if (c.err == kOk) {
      // The result must hold a value before it is dereferenced, and the message is read only when
      // it holds an error.
      ASSERT_TRUE(got.has_value()) << c.header << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.header;
    } else {
      ASSERT_FALSE(got.has_value()) << c.header;
      // Comparing error codes checks the category as well as the number.
      EXPECT_EQ(got.error(), make_error_code(c.err)) << c.header;
    }
  }
}

TEST(RangeHeader, ErrorTextsAreTheReplyTexts) {
  EXPECT_EQ(make_error_code(RangeError::invalid).message(), "invalid range");
  EXPECT_EQ(make_error_code(RangeError::failedToOverlap).message(),
            "invalid range: failed to overlap");
}

TEST(RangeHeader, ContentRangeNamesFirstAndLastByte) {
  // The last byte is start + length - 1, here 0 + 500 - 1 = 499.
  EXPECT_EQ((ByteRange{0, 500}.contentRange(1000)), "bytes 0-499/1000");
  EXPECT_EQ((ByteRange{999, 1}.contentRange(1000)), "bytes 999-999/1000");
}

TEST(RangeHeader, TotalLengthSaturates) {
  EXPECT_EQ(totalLength({}), 0u);
  // Overlapping bytes count once for each range, so this is 20 and not the 15 distinct bytes.
  EXPECT_EQ(totalLength({{0, 10}, {5, 10}}), 20u);
  // Plain 64-bit addition would wrap to 1 here and make a huge request look tiny.
  EXPECT_EQ(totalLength({{0, UINT64_MAX}, {0, 2}}), UINT64_MAX);
}

// n one-byte ranges, one every other byte.
std::vector<ByteRange> oneByteRanges(std::size_t n) {
  std::vector<ByteRange> out;
  // The gaps keep neighbours from touching. With n = 5000 the last start is 9998, which still fits
  // the size of 10000 used below.
  for (std::size_t i = 0; i < n; ++i) out.push_back({2 * i, 1});
  return out;
}

TEST(RangeHeader, FewRangesWithinTheFileAreServedAsRanges) {
  // Ranges are turned down for three reasons: there are none, there are more than kMaxRanges, or
  // their total exceeds the size. 600 + 400 = 1000 equals the size and is allowed, 600 + 401 is
  // not. The 5000 single bytes come to half the file and fail by their count alone. In the last
  // row a wrapped sum would be 0 and pass, while the saturated one is UINT64_MAX, one above the
  // size.
  const struct {
    const char* what;
    std::vector<ByteRange> ranges;
    std::uint64_t size;
    bool asRanges;
  } cases[] = {
      {"none", {}, kSize, false},
      {"one", {{0, 500}}, kSize, true},
      {"the whole file as one range", {{0, kSize}}, kSize, true},
      {"two", {{0, 2}, {7, 3}}, kSize, true},
      {"as many as allowed", oneByteRanges(kMaxRanges), kSize, true},
      {"one more than allowed", oneByteRanges(kMaxRanges + 1), kSize, false},
      {"thousands", oneByteRanges(5000), 10000, false},
      {"overlapping up to the size", {{0, 600}, {200, 400}}, kSize, true},
      {"overlapping past the size", {{0, 600}, {200, 401}}, kSize, false},
      {"a total that saturates", {{0, UINT64_MAX - 1}, {0, 2}}, UINT64_MAX - 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(servedAsRanges(c.ranges, c.size), c.asRanges) << c.what;
}

}  // namespace
}  // namespace flitz::http
