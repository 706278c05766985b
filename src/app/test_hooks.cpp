/*
 * Supplies the time limits, disk floor and ufw root that other code asks for by function call.
 * FLITZBOX_TEST_HOOKS decides at compile time whether environment variables can replace them;
 * without it the built-in defaults stand and no variable is read. With it, an unset variable
 * leaves the default in place. Nothing is cached, so each call reads the environment again.
 */
#include "app/test_hooks.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "presence/announce.hpp"
#include "reach/findings.hpp"
#include "transfer/resumable.hpp"

namespace flitz::app {
namespace {

// A positive decimal number of milliseconds from `var`, if the test-hook
// program was started with one.
[[maybe_unused]] std::optional<std::chrono::milliseconds> hookMillis(const char* var) {
  const char* text = std::getenv(var);
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  // The whole text must be a number above zero: "250" gives 250 ms, while "250ms" stops at the m
  // and, like "0" or "-5", yields nullopt, so the caller keeps its default.
  if (*end != '\0' || value <= 0) return std::nullopt;
  return std::chrono::milliseconds(value);
}

}  // namespace

std::chrono::milliseconds addressCheckInterval() {
#ifdef FLITZBOX_TEST_HOOKS
  if (auto ms = hookMillis("FLITZBOX_TEST_ADDRESS_CHECK_MS")) return *ms;
#endif
  return presence::kAddressCheckInterval;
}

void applyTestDeadlines([[maybe_unused]] http::Deadlines& d) {
#ifdef FLITZBOX_TEST_HOOKS
  const char* v = std::getenv("FLITZBOX_TEST_DEADLINES_MS");
  long header = 0, idle = 0, window = 0, grace = 0;
  if (v == nullptr) return;
  const int fields = std::sscanf(v, "%ld,%ld,%ld,%ld", &header, &idle, &window, &grace);
  // All or nothing: d is untouched until every field has passed. "500,1000,2000" fills three
  // fields and is accepted, "500,1000" is ignored, and "500,1000,2000,0" is ignored as a whole
  // because a fourth field that is given must be positive too.
  if (fields < 3 || header <= 0 || idle <= 0 || window <= 0 || (fields == 4 && grace <= 0)) return;
  d.header = std::chrono::milliseconds(header);
  d.idle = std::chrono::milliseconds(idle);
  d.window = std::chrono::milliseconds(window);
  // Without a grace of its own a short header limit is the grace as well,
  // so a trickled header is cut at the limit the test gave.
  d.headerGrace = fields == 4 ? std::chrono::milliseconds(grace) : std::min(d.headerGrace, d.header);
#endif
}

std::filesystem::path ufwRoot() {
#ifdef FLITZBOX_TEST_HOOKS
  const char* v = std::getenv("FLITZBOX_TEST_UFW_ROOT");
  if (v != nullptr && *v != '\0') return v;
#endif
  return "/";
}

std::chrono::seconds quietGrace() {
#ifdef FLITZBOX_TEST_HOOKS
  const char* v = std::getenv("FLITZBOX_TEST_QUIET_GRACE_S");
  // Zero is accepted here, unlike in hookMillis: "0" gives a grace of no seconds.
  if (v != nullptr && *v != '\0') return std::chrono::seconds(std::strtol(v, nullptr, 10));
#endif
  return reach::kQuietGrace;
}

transfer::DiskFloor diskFloor() {
  transfer::DiskFloor floor;
#ifdef FLITZBOX_TEST_HOOKS
  if (const char* v = std::getenv("FLITZBOX_TEST_FLOOR_MIB")) {
    char* end = nullptr;
    const long mib = std::strtol(v, &end, 10);
    // The shift turns MiB into bytes: "5" becomes 5242880. Trailing text, zero or a negative
    // number keeps the floor's default.
    if (*v != '\0' && *end == '\0' && mib > 0) floor.minFreeBytes = static_cast<std::uint64_t>(mib) << 20;
  }
#endif
  return floor;
}

std::chrono::milliseconds writeDelay() {
#ifdef FLITZBOX_TEST_HOOKS
  if (auto ms = hookMillis("FLITZBOX_TEST_WRITE_DELAY_MS")) return *ms;
#endif
  return std::chrono::milliseconds::zero();
}

std::chrono::milliseconds uploadExpiry() {
#ifdef FLITZBOX_TEST_HOOKS
  if (auto ms = hookMillis("FLITZBOX_TEST_UPLOAD_EXPIRY_MS")) return *ms;
#endif
  return transfer::kResumableExpiry;
}

send::ClientDeadlines sendDeadlines() {
  send::ClientDeadlines d;
#ifdef FLITZBOX_TEST_HOOKS
  const char* v = std::getenv("FLITZBOX_TEST_SEND_DEADLINES_MS");
  long connect = 0, info = 0, progress = 0;
  // Exactly three numbers are needed, and d is written only after all have proved positive, so
  // connect, info and progress change together or not at all.
  if (v == nullptr || std::sscanf(v, "%ld,%ld,%ld", &connect, &info, &progress) != 3) return d;
  if (connect <= 0 || info <= 0 || progress <= 0) return d;
  d.connect = std::chrono::milliseconds(connect);
  d.info = std::chrono::milliseconds(info);
  d.progress = std::chrono::milliseconds(progress);
#endif
  return d;
}

}  // namespace flitz::app
