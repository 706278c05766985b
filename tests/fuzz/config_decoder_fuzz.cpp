// libFuzzer target for the JSON decoder behind the settings API and the
// configuration file.
//
// Input: the first byte picks a piece size, the rest is the body.
//
// Properties:
// - the body fed in small pieces decodes exactly as fed whole (state,
//   result, and where the value ends, up to white space after it), and
//   never more is consumed than was given;
// - what the file reader accepts, the push decoder accepts the same way;
// - a decoded configuration, written as the configuration file is written
//   (encodeConfig), decodes to itself: what is saved reads back unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/config_decoder.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace flitz::core;
using fuzz::check;
using State = ConfigDecoder::State;

const Config kStart{"/start", true, "Alt", true};

struct Outcome {
  State state;
  std::size_t consumed;
  std::optional<Config> cfg;
};

Outcome decode(std::string_view body, std::size_t piece) {
  ConfigDecoder d(kStart);
  std::size_t offered = 0;
  while (d.state() == State::needMore && offered < body.size()) {
    const std::size_t n = std::min(piece, body.size() - offered);
    d.put(body.substr(offered, n));
    offered += n;
    check(d.consumed() <= offered, "never consumes more than given");
  }
  const State s = d.finish();
  check(s == d.state(), "finish reports the state");
  check(s != State::needMore, "finish decides");
  return {s, d.consumed(), s == State::complete ? std::optional<Config>(d.config()) : std::nullopt};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  const std::string_view body = fuzz::asText(data + 1, size - 1);

  const Outcome whole = decode(body, body.size() + 1);
  const Outcome pieces = decode(body, piece);
  check(whole.state == pieces.state, "pieces decode like the whole: state");
  if (whole.state == State::complete) {
    // The parser may or may not take the white space after the value,
    // depending on where a piece ends; what follows the value is the same.
    const std::size_t lo = std::min(whole.consumed, pieces.consumed);
    const std::size_t hi = std::max(whole.consumed, pieces.consumed);
    check(body.substr(lo, hi - lo).find_first_not_of(" \t\r\n") == std::string_view::npos,
          "pieces decode like the whole: the value ends at the same place");
    check(*whole.cfg == *pieces.cfg, "pieces decode like the whole: values");
  }

  if (const auto file = decodeConfigJson(body, kStart)) {
    check(whole.state == State::complete && *whole.cfg == *file, "file and push decoder agree");
  }

  if (whole.cfg) {
    const auto again = decodeConfigJson(encodeConfig(*whole.cfg), kStart);
    check(again && *again == *whole.cfg, "a written configuration decodes to itself");
  }
  return 0;
}
