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
//           complete. It gets headerGrace, then must keep coming at
//           minRate (each byte buys 1/minRate of time), and is cut at the
//           header limit however it comes: a header trickled a byte at a
//           time is cut after the grace, a large one sent slowly at the
//           limit;
//   stream  a body read or a reply write is waiting for the socket. The
//           request's body and reply share one RateBudget of `window`
//           worth of minRate: waiting spends it, moving bytes earns it
//           back, so a transfer that averages minRate over the window is
//           never cut however long it runs, and one that stalls for a
//           window (or trickles below the rate for longer) is. The time
//           the handler works (disk writes) spends nothing;
//   none    the handler is working; nothing is waited for.
//
// ConnectionDeadline is the bookkeeping of one connection: the caller tells
// it what the connection waits for and what moved, and asks when that wait
// is up. RateBudget is the rate arithmetic alone. Both are plain values
// without a clock of their own; callers pass the time in. Neither keeps a
// copy of the limits: a server holds thousands of them at once, and the
// limits only once (a ConnectionDeadline refers to them, so they must
// outlive it).
// Thread-safety: none (one per connection, used by that connection's task).
#pragma once

#include <chrono>
#include <cstdint>

namespace flitz::http {

using Clock = std::chrono::steady_clock;

struct Deadlines {
  Clock::duration header = std::chrono::seconds(20);       // the whole header block at most
  Clock::duration headerGrace = std::chrono::seconds(10);  // before minRate applies to it
  Clock::duration idle = std::chrono::seconds(30);
  // A body or reply must average minRate over this much waiting. A phone on
  // poor Wi-Fi moves tens of KiB a second and stalls for a few seconds at
  // worst; 1 KiB/s over 30 s lets it through with a wide margin, and still
  // ends a connection that sends a byte now and then.
  Clock::duration window = std::chrono::seconds(30);
  std::uint64_t minRate = 1024;  // bytes per second; 0: no minimum rate
};

// Time owed at a minimum rate, as a token bucket measured in time: it starts
// with `allowance`; waiting spends it one for one; every byte that moves
// earns 1/rate back, up to the allowance. A peer that moves `rate` on
// average over any span of `allowance` never runs out; one that stalls for
// the allowance, or trickles below the rate for longer, does. Old progress
// buys at most one allowance, so a burst does not excuse a long stall.
class RateBudget {
 public:
  explicit RateBudget(Clock::duration allowance = {}) : left_(allowance) {}

  void spend(Clock::duration waited);
  // rate and allowance are the ones the budget was started with.
  void earn(std::uint64_t bytes, std::uint64_t bytesPerSecond, Clock::duration allowance);
  // How much longer the peer may go without moving a byte; the whole
  // allowance when the rate is 0 and a byte has moved since the last wait.
  Clock::duration left() const { return left_; }

 private:
  Clock::duration left_{};
};

class ConnectionDeadline {
 public:
  explicit ConnectionDeadline(const Deadlines& limits) : limits_(&limits) {}
  explicit ConnectionDeadline(const Deadlines&&) = delete;  // it would outlive them

  // Waiting for the first byte of the next request.
  void awaitRequest(Clock::time_point now);
  // The first byte of a request is here (or was already buffered). Starts
  // the header limits; further calls before headerDone() leave them alone.
  void requestBegun(Clock::time_point now);
  // Bytes of the request (head or body) or of its reply moved.
  void moved(std::uint64_t bytes, Clock::time_point now);
  // The header block is complete; the handler runs without a limit, and
  // the body and reply get a fresh budget.
  void headerDone();
  // A body read or reply write waits for the socket from now on.
  void awaitStream(Clock::time_point now);
  // The socket operation finished; back to the handler's own time.
  void streamDone(Clock::time_point now);
  // Nothing is waited for under this clock: the handler works, or the wait
  // is kept elsewhere (the server sweeps idle connections all at once).
  void clear();

  // The moment the connection is to be cut; Clock::time_point::max() when
  // nothing is waited for.
  Clock::time_point due() const;
  bool expired(Clock::time_point now) const { return now >= due(); }

 private:
  enum class Wait : std::uint8_t { none, idle, header, stream };
  // The allowance of the budget now running: the header's or the stream's.
  Clock::duration allowance() const;

  const Deadlines* limits_;
  Wait wait_ = Wait::none;
  bool inHeader_ = false;     // between requestBegun() and headerDone()
  Clock::time_point since_{};  // idle: since when; header: first byte; stream: wait began
  Clock::time_point spentUntil_{};  // header: budget spent up to here
  RateBudget budget_;
};

}  // namespace flitz::http
