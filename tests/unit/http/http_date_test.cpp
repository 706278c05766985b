// The date format of HTTP: written as IMF-fixdate, read in the three forms
// RFC 9110 names.
#include "http/http_date.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace flitz::http {
namespace {

using namespace std::chrono;

// Whole seconds, because the HTTP date carries no fractions and the value must survive formatting
// and parsing unchanged.
const sys_seconds kFileTime = sys_days(2024y / March / 4) + 5h + 6min + 7s;
const std::string kFileDate = "Mon, 04 Mar 2024 05:06:07 GMT";

TEST(HttpDate, FormatsImfFixdate) {
  EXPECT_EQ(formatHttpDate(kFileTime), kFileDate);
  EXPECT_EQ(formatHttpDate(sys_seconds(seconds(784111777))), "Sun, 06 Nov 1994 08:49:37 GMT");
  // One second after the epoch shows that day, hour, minute and second are padded to two digits.
  EXPECT_EQ(formatHttpDate(sys_seconds(seconds(1))), "Thu, 01 Jan 1970 00:00:01 GMT");
}

TEST(HttpDate, ParsesTheThreeFormsAndNothingElse) {
  const sys_seconds rfcExample = sys_seconds(seconds(784111777));
  // An empty optional means the text must be refused. Two-digit years land in different centuries:
  // 94 is read as 1994 and 30 as 2030. That form needs the long weekday, so "Thu, 01-Jan-30"
  // fails. The form without a comma pads a one-digit day with a blank, hence the rows for " 6" and
  // "16", ten days apart. A day that does not exist, such as 31 Feb, is refused, as is a trailing
  // blank.
  const std::pair<const char*, std::optional<sys_seconds>> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", rfcExample},
      {"Sunday, 06-Nov-94 08:49:37 GMT", rfcExample},
      {"Sun Nov  6 08:49:37 1994", rfcExample},
      {"Sun Nov 16 08:49:37 1994", rfcExample + days(10)},
      {"Thu, 01-Jan-30 00:00:00 GMT", std::nullopt},  // long weekday needed
      {"Tuesday, 01-Jan-30 00:00:00 GMT", sys_days(2030y / 1 / 1)},
      {"Mon, 04 Mar 2024 05:06:07 GMT", kFileTime},
      {"Mon, 04 Mar 2024 05:06:07 UTC", std::nullopt},
      {"Mon, 4 Mar 2024 05:06:07 GMT", std::nullopt},
      {"Mon, 31 Feb 2024 05:06:07 GMT", std::nullopt},
      {"Mon, 04 Mar 2024 25:06:07 GMT", std::nullopt},
      {"Mon, 04 Mar 2024 05:06:07 GMT ", std::nullopt},
      {"Xyz, 04 Mar 2024 05:06:07 GMT", std::nullopt},
      {"2024-03-04T05:06:07Z", std::nullopt},
      {"", std::nullopt},
  };
  for (auto [text, want] : cases) EXPECT_EQ(parseHttpDate(text), want) << text;
}

}  // namespace
}  // namespace flitz::http
