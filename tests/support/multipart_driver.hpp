// Drives a MultipartReader the way the server does: bytes arrive in the
// given pieces and unconsumed bytes stay at the front of the buffer. The
// unit tests read the transcript; the fuzz target compares the transcripts
// of two feeds of one input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

#include "mime/multipart.hpp"

namespace flitz::test {

struct MultipartRun {
  // Each part as {label}data| and then "F" (finished) or "!" and what the
  // failure says.
  std::string transcript;
  // Empty, or how the reader broke its contract with the caller; the
  // transcript then stops there.
  std::string fault;
};

// `label()` describes the header of a part that begins, `failure(error)` a
// failed body.
template <typename Pieces, typename Label, typename Failure>
MultipartRun driveMultipart(mime::MultipartReader& reader, const Pieces& pieces, Label label, Failure failure) {
  using Event = mime::MultipartReader::Event;
  std::string buf;
  std::size_t next = 0;
  std::size_t largest = 0;  // piece so far
  bool end = false;
  MultipartRun run;
  auto feed = [&] {
    const std::string_view piece = pieces[next++];
    largest = std::max(largest, piece.size());
    buf.append(piece);
  };
  auto broke = [&](const char* what) {
    run.fault = what;
    return run;
  };
  for (int guard = 0; guard < 1'000'000; ++guard) {
    if (!end && buf.empty() && next < pieces.size()) feed();
    const auto step = reader.put({buf.data(), buf.size()}, end);
    if (step.consumed > buf.size()) return broke("overconsumed");
    switch (step.event) {
      case Event::needMore:
        buf.erase(0, step.consumed);
        if (buf.size() > reader.maxHold() + largest) return broke("held back more than maxHold");
        if (next < pieces.size()) {
          feed();
        } else {
          if (end) return broke("needMore at end");
          end = true;
        }
        break;
      case Event::partBegin:
        run.transcript += "{" + label() + "}";
        buf.erase(0, step.consumed);
        break;
      case Event::data:
        if (step.data.empty()) return broke("empty data");
        if (step.data.data() < buf.data() || step.data.data() + step.data.size() > buf.data() + buf.size()) {
          return broke("data outside the buffer");
        }
        run.transcript.append(step.data.data(), step.data.size());
        buf.erase(0, step.consumed);
        break;
      case Event::partEnd:
        run.transcript += "|";
        buf.erase(0, step.consumed);
        break;
      case Event::finished:
        run.transcript += "F";
        return run;
      case Event::failed:
        run.transcript += "!" + failure(step.error);
        return run;
    }
  }
  return broke("no progress");
}

}  // namespace flitz::test
