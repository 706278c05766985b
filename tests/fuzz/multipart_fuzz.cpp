// libFuzzer target for the multipart reader.
//
// The first input byte picks the piece size, so one input is also fed in
// small pieces: the reader must give the same transcript for both feeds,
// must never consume more than it was given, never hold back more than
// maxHold(), and never hand out a data span outside its input (the shared
// driver checks each step).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz_check.hpp"
#include "mime/multipart.hpp"
#include "support/multipart_driver.hpp"

namespace {

using flitz::mime::MultipartReader;

std::string run(std::string_view body, std::size_t piece) {
  MultipartReader reader("fuzzBoundary");
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < body.size(); at += piece) pieces.push_back(body.substr(at, piece));
  const auto fileName = [&] { return flitz::mime::partFileName(reader.header()); };
  const auto failure = [](std::error_code e) { return std::to_string(e.value()); };
  const auto result = flitz::test::driveMultipart(reader, pieces, fileName, failure);
  fuzz::check(result.fault.empty(), result.fault.c_str());
  return result.transcript;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 17;
  const std::string_view body = fuzz::asText(data + 1, size - 1);
  fuzz::check(run(body, body.size() + 1) == run(body, piece), "same transcript for both feeds");
  return 0;
}
