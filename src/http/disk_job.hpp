// The place a request's disk work takes in the disk pool's queue
// (core/fair_queue.hpp): the class the route chooses, under the peer's
// admission key, so one machine's requests wait behind each other and not
// in front of everyone else's.
#pragma once

#include <string_view>

#include "core/fair_queue.hpp"
#include "http/connection_limits.hpp"
#include "http/message.hpp"

namespace flitz::http {

// `what` names the job in the log if it fails; a literal. Pure.
inline core::JobInfo diskJob(const Request& req, core::JobClass cls, std::string_view what) {
  return {.cls = cls, .key = admissionKey(req.peer), .what = what};
}

}  // namespace flitz::http
