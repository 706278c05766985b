// When a connection that waits for its peer is given up.
//
// A connection is always in one of these waits:
//   idle    between requests (and before the first one): no byte of the
//           next request has come yet. The server keeps this limit for
//           all its connections at once by sweeping the connection table
//           (ConnectionTable::expireIdle) and clears the clock meanwhile,
//           so that no timer waits per idle connection; awaitRequest() is
//           the same limit for a caller that keeps one connection alone;
//   header  the first byte of a request has come, the header block is not
//           complete; the limit counts from that first byte and progress
//           does not extend it, so a header trickled a byte at a time is
//           still cut;
//   stream  a body read or a reply write is waiting for the socket; every
//           byte read or accepted by the socket restarts the limit, so a
//           transfer that keeps moving is never cut, however long it runs;
//   none    the handler is working; nothing is waited for.
//
// ConnectionDeadline is the bookkeeping of one connection: the caller tells
// it what the connection waits for and asks when that wait is up. It is a
// plain value without a clock of its own; callers pass the time in.
// Thread-safety: none (one per connection, used by that connection's task).
#pragma once

#include <chrono>

namespace flitz::http {

using Clock = std::chrono::steady_clock;

struct Deadlines {
  Clock::duration header = std::chrono::seconds(20);
  Clock::duration idle = std::chrono::seconds(30);
  Clock::duration progress = std::chrono::seconds(60);  // stalled body or reply
};

class ConnectionDeadline {
 public:
  explicit ConnectionDeadline(const Deadlines& limits) : limits_(limits) {}

  // Waiting for the first byte of the next request.
  void awaitRequest(Clock::time_point now);
  // The first byte of a request is here (or was already buffered). Starts
  // the header limit; further calls before headerDone() leave it alone.
  void requestBegun(Clock::time_point now);
  // The header block is complete; the handler runs without a limit.
  void headerDone();
  // A body read or reply write waits for the socket from now on. Called
  // again after each byte that moved, it restarts the limit.
  void awaitStream(Clock::time_point now);
  // The socket operation finished; back to the handler's own time.
  void streamDone();
  // Nothing is waited for under this clock: the handler works, or the wait
  // is kept elsewhere (the server sweeps idle connections all at once).
  void clear();

  // The moment the connection is to be cut; Clock::time_point::max() when
  // nothing is waited for.
  Clock::time_point due() const { return due_; }
  bool expired(Clock::time_point now) const { return now >= due_; }

 private:
  enum class Wait { none, idle, header, stream };
  Deadlines limits_;
  Wait wait_ = Wait::none;
  Clock::time_point due_ = Clock::time_point::max();
};

}  // namespace flitz::http
