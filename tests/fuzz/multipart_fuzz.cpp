// libFuzzer target for the multipart reader.
//
// The first input byte picks the piece size, so one input is also fed in
// small pieces: the reader must give the same transcript for both feeds,
// must never consume more than it was given, never hold back more than
// maxHold(), and never hand out a data span outside its input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/multipart.hpp"

namespace {

using flitz::http::MultipartReader;
using Event = MultipartReader::Event;

void check(bool ok) {
  if (!ok) std::abort();
}

std::string run(std::string_view body, std::size_t piece) {
  MultipartReader reader("fuzzBoundary");
  std::string buf;
  std::size_t offered = 0;
  bool end = false;
  std::string out;
  for (int steps = 0; steps < 1'000'000; ++steps) {
    const auto step = reader.put({buf.data(), buf.size()}, end);
    check(step.consumed <= buf.size());
    switch (step.event) {
      case Event::needMore:
        check(!end);
        buf.erase(0, step.consumed);
        check(buf.size() <= reader.maxHold() + piece);
        if (offered < body.size()) {
          const std::size_t n = std::min(piece, body.size() - offered);
          buf.append(body.substr(offered, n));
          offered += n;
        } else {
          end = true;
        }
        break;
      case Event::data:
        check(!step.data.empty());
        check(step.data.data() >= buf.data() && step.data.data() + step.data.size() <= buf.data() + buf.size());
        out.append(step.data.data(), step.data.size());
        buf.erase(0, step.consumed);
        break;
      case Event::partBegin:
        out += "{" + flitz::http::partFileName(reader.header()) + "}";
        buf.erase(0, step.consumed);
        break;
      case Event::partEnd:
        out += "|";
        buf.erase(0, step.consumed);
        break;
      case Event::finished:
        return out + "F";
      case Event::failed:
        return out + "!" + std::to_string(step.error.value());
    }
  }
  std::abort();  // no progress
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 17;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  check(run(body, body.size() + 1) == run(body, piece));
  return 0;
}
