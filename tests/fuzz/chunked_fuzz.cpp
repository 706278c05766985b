// libFuzzer target for the chunked body decoder.
//
// The first input byte picks a piece size and an output window, so one input
// is also fed in small pieces, through a small window and decoded in place:
// every feed must give the same transcript (data and outcome), and the
// decoder must never consume more than it was given, write more than the
// window, or hold input back while it has room (the shared driver checks
// each step). Small limits let the fuzzer reach both of them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "http/chunked.hpp"
#include "support/chunked_driver.hpp"

namespace {

using flitz::http::ChunkedDecoder;
using flitz::http::ChunkedLimits;

std::string run(std::string_view body, std::size_t piece, flitz::test::ChunkedFeed feed) {
  ChunkedDecoder dec(ChunkedLimits{.line = 64, .trailers = 128});
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < body.size(); at += piece) pieces.push_back(body.substr(at, piece));
  const auto result = flitz::test::driveChunked(dec, pieces, feed);
  fuzz::check(result.fault.empty(), result.fault.c_str());
  return result.transcript;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 13;
  const std::size_t window = 1 + data[0] / 13 % 7;
  const std::string_view body = fuzz::asText(data + 1, size - 1);
  const std::string whole = run(body, body.size() + 1, {.eof = true});
  fuzz::check(whole == run(body, piece, {.window = window, .eof = true}), "same transcript in pieces");
  fuzz::check(whole == run(body, piece, {.window = window + 64, .inPlace = true, .eof = true}),
              "same transcript in place");
  return 0;
}
