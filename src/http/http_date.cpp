/*
 * Converts between UTC seconds and HTTP date text. Parsing tries three fixed layouts in turn; each
 * parser gets its own Scanner by value, so a failed attempt leaves the next one starting at the
 * first character. The pieces a parser collects meet in compose(), which rejects impossible dates.
 * Formatting splits the time into day and time of day and uses the same name tables.
 */
#include "http/http_date.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace flitz::http {
namespace {

using namespace std::chrono;

// The order matters: formatHttpDate() indexes this with weekday::c_encoding(), where Sunday is 0.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                   "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the text; every take* consumes only on success.
struct Scanner {
  std::string_view s;

  // The match is exact, including case, so "sun" or "gmt" is refused.
  bool literal(std::string_view lit) {
    if (!s.starts_with(lit)) return false;
    s.remove_prefix(lit.size());
    return true;
  }
  // Exactly `width` digits.
  std::optional<int> digits(std::size_t width) {
    if (s.size() < width) return std::nullopt;
    int n = 0;
    for (std::size_t i = 0; i < width; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      n = n * 10 + (s[i] - '0');
    }
    s.remove_prefix(width);
    return n;
  }
  template <std::size_t N>
  std::optional<int> oneOf(const std::array<std::string_view, N>& names) {
    // No name in a table is the start of another, so the first match is the only one.
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) return static_cast<int>(i);
    }
    return std::nullopt;
  }
  // "08:49:37"
  std::optional<seconds> timeOfDay() {
    auto h = digits(2);
    if (!h || !literal(":")) return std::nullopt;
    auto m = digits(2);
    if (!m || !literal(":")) return std::nullopt;
    auto sec = digits(2);
    // Second 60 is let through for leap seconds; 23:59:60 becomes 00:00:00 of the next day.
    if (!sec || *h > 23 || *m > 59 || *sec > 60) return std::nullopt;
    return hours(*h) + minutes(*m) + seconds(*sec);
  }
};

std::optional<sys_seconds> compose(int y, int mon, int d, seconds tod) {
  // `mon` is a table index from 0, while month counts from 1. ok() then refuses days such as 0 or
  // 31 February.
  year_month_day ymd{year(y), month(static_cast<unsigned>(mon + 1)), day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd) + tod;
}

std::optional<sys_seconds> parseImf(Scanner sc) {
  if (!sc.oneOf(kDays) || !sc.literal(", ")) return std::nullopt;
  auto d = sc.digits(2);
  if (!d || !sc.literal(" ")) return std::nullopt;
  auto mon = sc.oneOf(kMonths);
  if (!mon || !sc.literal(" ")) return std::nullopt;
  auto y = sc.digits(4);
  if (!y || !sc.literal(" ")) return std::nullopt;
  auto tod = sc.timeOfDay();
  // Text left after GMT makes the whole date invalid.
  if (!tod || !sc.literal(" GMT") || !sc.s.empty()) return std::nullopt;
  return compose(*y, *mon, *d, *tod);
}

std::optional<sys_seconds> parseRfc850(Scanner sc) {
  if (!sc.oneOf(kLongDays) || !sc.literal(", ")) return std::nullopt;
  auto d = sc.digits(2);
  if (!d || !sc.literal("-")) return std::nullopt;
  auto mon = sc.oneOf(kMonths);
  if (!mon || !sc.literal("-")) return std::nullopt;
  auto yy = sc.digits(2);
  if (!yy || !sc.literal(" ")) return std::nullopt;
  auto tod = sc.timeOfDay();
  if (!tod || !sc.literal(" GMT") || !sc.s.empty()) return std::nullopt;
  // 69 becomes 2069 and 70 becomes 1970.
  return compose(*yy < 70 ? 2000 + *yy : 1900 + *yy, *mon, *d, *tod);
}

std::optional<sys_seconds> parseAsctime(Scanner sc) {
  if (!sc.oneOf(kDays) || !sc.literal(" ")) return std::nullopt;
  auto mon = sc.oneOf(kMonths);
  if (!mon || !sc.literal(" ")) return std::nullopt;
  // A day below 10 is padded with a space: in "Nov  6" the first space is already consumed, the
  // second is taken here and one digit follows. "Nov 16" has no second space and takes two digits.
  std::optional<int> d = sc.literal(" ") ? sc.digits(1) : sc.digits(2);
  if (!d || !sc.literal(" ")) return std::nullopt;
  auto tod = sc.timeOfDay();
  if (!tod || !sc.literal(" ")) return std::nullopt;
  auto y = sc.digits(4);
  if (!y || !sc.s.empty()) return std::nullopt;
  return compose(*y, *mon, *d, *tod);
}

}  // namespace

std::string formatHttpDate(sys_seconds t) {
  constexpr sys_seconds kMin = sys_days(year(1) / January / 1);
  constexpr sys_seconds kMaxT = sys_days(year(9999) / December / 31) + hours(23) + minutes(59) +
                                seconds(59);
  // Keeps the year within four digits, so the text always has 29 characters and fits buf with its
  // terminator.
  t = std::clamp(t, kMin, kMaxT);
  // floor rounds down even before 1970, so the time of day is never negative: -1 s gives 31 Dec
  // 1969, 23:59:59.
  sys_days day = floor<days>(t);
  year_month_day ymd(day);
  hh_mm_ss hms(t - day);
  weekday wd(day);
  char buf[40];
  // %s needs a terminated string, which a string_view does not promise; the temporary strings live
  // until the call returns.
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                std::string(kDays[wd.c_encoding()]).c_str(), static_cast<unsigned>(ymd.day()),
                std::string(kMonths[static_cast<unsigned>(ymd.month()) - 1]).c_str(),
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

std::optional<sys_seconds> parseHttpDate(std::string_view text) {
  // The layouts exclude each other early: "Sunday, " matches "Sun" here but then fails at the
  // comma.
  if (auto t = parseImf(Scanner{text})) return t;
  if (auto t = parseRfc850(Scanner{text})) return t;
  return parseAsctime(Scanner{text});
}

}  // namespace flitz::http
