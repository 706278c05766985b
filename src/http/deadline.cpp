/*
 * Turns waiting time and moved bytes into one moment at which a connection is cut. The caller
 * passes in every time; the state kept is the current wait, its start and a budget that spend()
 * drains and earn() refills. requestBegun() and headerDone() each start a new budget, and due()
 * reads without changing anything.
 */
#include "http/deadline.hpp"

#include <algorithm>

namespace flitz::http {

void RateBudget::spend(Clock::duration waited) {
  // A zero or negative wait must not add time to the budget.
  if (waited <= Clock::duration::zero()) return;
  left_ = std::max(Clock::duration::zero(), left_ - waited);
}

void RateBudget::earn(std::uint64_t bytes, std::uint64_t rate, Clock::duration allowance) {
  if (bytes == 0) return;
  if (rate == 0) {
    left_ = allowance;
    return;
  }
  // In floating point: a 2 MiB write at 1 byte/s is 2^21 s, and the product
  // with nanoseconds per second would not fit a 64-bit count.
  const std::chrono::duration<double> bought(static_cast<double>(bytes) / static_cast<double>(rate));
  const auto room = std::chrono::duration<double>(allowance - left_);
  // Comparing before the cast means that only an amount smaller than the room left is converted.
  left_ = bought >= room ? allowance : left_ + std::chrono::duration_cast<Clock::duration>(bought);
}

void ConnectionDeadline::awaitRequest(Clock::time_point now) {
  wait_ = Wait::idle;
  inHeader_ = false;
  since_ = now;
}

void ConnectionDeadline::requestBegun(Clock::time_point now) {
  if (inHeader_) return;
  inHeader_ = true;
  wait_ = Wait::header;
  since_ = now;
  spentUntil_ = now;
  budget_ = RateBudget(allowance());
}

Clock::duration ConnectionDeadline::allowance() const {
  return inHeader_ ? std::min(limits_->headerGrace, limits_->header) : limits_->window;
}

void ConnectionDeadline::moved(std::uint64_t bytes, Clock::time_point now) {
  if (inHeader_) {
    // Every moment of a header counts as waiting for it.
    budget_.spend(now - spentUntil_);
    // An earlier `now` must not move this back, or the same time would be spent twice.
    spentUntil_ = std::max(spentUntil_, now);
  }
  budget_.earn(bytes, limits_->minRate, allowance());
}

void ConnectionDeadline::headerDone() {
  inHeader_ = false;
  clear();
  budget_ = RateBudget(allowance());
}

void ConnectionDeadline::clear() { wait_ = Wait::none; }

void ConnectionDeadline::awaitStream(Clock::time_point now) {
  if (inHeader_) return;  // a header wait keeps its own limits
  wait_ = Wait::stream;
  since_ = now;
}

void ConnectionDeadline::streamDone(Clock::time_point now) {
  if (wait_ != Wait::stream) return;
  budget_.spend(now - since_);
  wait_ = Wait::none;
}

Clock::time_point ConnectionDeadline::due() const {
  switch (wait_) {
    case Wait::none:
      return Clock::time_point::max();
    case Wait::idle:
      return since_ + limits_->idle;
    case Wait::header:
      if (limits_->minRate == 0) return since_ + limits_->header;
      // With the default limits, silence after the first byte is cut at 10 s. If 1024 bytes come
      // at 4 s, the budget falls to 6 s, earns 1 s back, and the cut moves to 11 s.
      return std::min(since_ + limits_->header, spentUntil_ + budget_.left());
    case Wait::stream:
      return since_ + budget_.left();
  }
  return Clock::time_point::max();
}

}  // namespace flitz::http
