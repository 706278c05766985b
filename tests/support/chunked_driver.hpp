// Drives a ChunkedDecoder the way the request body does: bytes arrive in the
// given pieces, and decoded data goes to an output window of a fixed size,
// either apart from the input or in place (the input copied into the window
// first, as a read straight into it leaves it). The unit tests read the
// transcript; the fuzz target compares the transcripts of different feeds of
// one input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/chunked.hpp"

namespace flitz::test {

struct ChunkedRun {
  // The decoded data, then "|done+N" (N bytes after the body's end, left
  // for the next request), "|!" and the error's message, or "|more" when
  // the input stopped before the body's end and more was expected.
  std::string transcript;
  // Empty, or how the decoder broke its contract; the transcript then stops
  // there.
  std::string fault;
};

struct ChunkedFeed {
  std::size_t window = 1 << 16;  // output window, at least 1
  bool inPlace = false;          // decode inside the window
  bool eof = false;              // the peer closes after the last piece
};

template <typename Pieces>
ChunkedRun driveChunked(http::ChunkedDecoder& dec, const Pieces& pieces, ChunkedFeed feed = {}) {
  ChunkedRun run;
  std::string pending;
  std::vector<char> out(feed.window);
  auto broke = [&](const char* what) {
    run.fault = what;
    return run;
  };
  auto finish = [&](std::size_t next) {
    std::size_t rest = pending.size();
    for (std::size_t i = next; i < pieces.size(); ++i) rest += std::string_view(pieces[i]).size();
    run.transcript += "|done+" + std::to_string(rest);
    return run;
  };
  for (std::size_t next = 0; next < pieces.size(); ++next) {
    pending.append(std::string_view(pieces[next]));
    while (!pending.empty()) {
      std::span<const char> in{pending.data(), pending.size()};
      if (feed.inPlace) {
        in = {out.data(), std::min(out.size(), pending.size())};
        std::copy_n(pending.data(), in.size(), out.data());
      }
      const auto step = dec.put(in, {out.data(), out.size()});
      if (step.consumed > in.size()) return broke("overconsumed");
      if (step.produced > out.size()) return broke("overproduced");
      if (step.produced > step.consumed) return broke("produced more than it consumed");
      run.transcript.append(out.data(), step.produced);
      pending.erase(0, step.consumed);
      if (step.error) {
        if (!dec.failed()) return broke("error without failed()");
        const auto again = dec.put({pending.data(), pending.size()}, {out.data(), out.size()});
        if (again.consumed != 0 || again.error != step.error) return broke("error not final");
        run.transcript += "|!" + step.error.message();
        return run;
      }
      if (dec.done()) return finish(next + 1);
      // Holds nothing back: only a full window leaves input unconsumed.
      if (step.consumed < in.size() && step.produced < out.size()) return broke("held input back");
    }
  }
  if (feed.eof) {
    const auto ec = dec.endOfInput();
    if (ec) {
      run.transcript += "|!" + ec.message();
      return run;
    }
    return finish(pieces.size());
  }
  run.transcript += "|more";
  return run;
}

}  // namespace flitz::test
