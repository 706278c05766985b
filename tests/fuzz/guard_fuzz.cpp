// libFuzzer target for the request guard's Host and Origin checks.
//
// Input: three lines, "method", "host", "Origin value".
//
// Properties:
// - a host outside the allowed set is refused, whatever else comes;
// - GET and HEAD from an allowed host always pass (pages and downloads);
// - a request with an Origin passes only when the Origin is an http URL
//   naming an allowed host:port (checked here by plain text search, not by
//   a second URL parser).
#include <set>
#include <string>
#include <string_view>

#include "core/ascii.hpp"
#include "fuzz_check.hpp"
#include "http/guard.hpp"

namespace {

using namespace flitz::http;
using fuzz::check;

const std::set<std::string> kAllowed{"192.168.1.20:5757", "127.0.0.1:5757", "localhost:5757", "[::1]:5757"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto f = fuzz::fields(fuzz::asText(data, size), 3);
  const std::string_view method = f[0];
  const std::string_view host = f[1];
  const std::string_view origin = fuzz::oneLine(f[2]);
  Fields headers;
  if (!origin.empty()) headers.set(Field::origin, origin);
  // What the field holds after the header parser: the check reads that.
  const std::string_view sent(headers[Field::origin].data(), headers[Field::origin].size());

  const GuardVerdict v = judgeRequest(kAllowed, host, method, headers);
  const bool hostAllowed = kAllowed.count(std::string(host)) > 0;
  if (!hostAllowed) {
    check(v == GuardVerdict::badHost, "a foreign host is refused");
    return 0;
  }
  check(v != GuardVerdict::badHost, "an allowed host is not refused");
  if (method == "GET" || method == "HEAD") check(v == GuardVerdict::pass, "GET and HEAD pass");
  if (v == GuardVerdict::pass && !sent.empty() && method != "GET" && method != "HEAD") {
    check(sent.size() >= 5 && flitz::core::asciiIEquals(sent.substr(0, 5), "http:"), "Origin is http");
    bool named = false;
    for (const auto& h : kAllowed) named = named || sent.find("//" + h) != std::string_view::npos ||
                                           sent.find("@" + h) != std::string_view::npos;
    check(named, "Origin names an allowed host");
  }
  return 0;
}
