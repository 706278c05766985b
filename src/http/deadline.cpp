#include "http/deadline.hpp"

namespace flitz::http {

void ConnectionDeadline::awaitRequest(Clock::time_point now) {
  wait_ = Wait::idle;
  due_ = now + limits_.idle;
}

void ConnectionDeadline::requestBegun(Clock::time_point now) {
  if (wait_ == Wait::header) return;
  wait_ = Wait::header;
  due_ = now + limits_.header;
}

void ConnectionDeadline::headerDone() { clear(); }

void ConnectionDeadline::clear() {
  wait_ = Wait::none;
  due_ = Clock::time_point::max();
}

void ConnectionDeadline::awaitStream(Clock::time_point now) {
  wait_ = Wait::stream;
  due_ = now + limits_.progress;
}

void ConnectionDeadline::streamDone() {
  if (wait_ != Wait::stream) return;
  wait_ = Wait::none;
  due_ = Clock::time_point::max();
}

}  // namespace flitz::http
