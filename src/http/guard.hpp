// The request guard in front of the router.
//
// 1. The request's host (Host header or absolute-form target), byte for
//    byte, must be in allowedHosts, else 403 with the caller's badHost text.
// 2. Exactly "GET" and "HEAD" pass.
// 3. Other methods pass without an Origin (or with an empty one); with one,
//    it must parse as a URL with scheme http whose host:port is allowed,
//    else 403 with the caller's badOrigin text.
// This defends against DNS rebinding (foreign Host) and cross-site form
// posts from pages the phone or desktop browser happens to show.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace flitz::http {

enum class GuardVerdict { pass, badHost, badOrigin };

// The pure decision, for tests.
GuardVerdict judgeRequest(const std::set<std::string>& allowedHosts, std::string_view host,
                          std::string_view method, const Fields& headers);

// The allowed-host set as of now; the program's changes when the LAN address
// does. Must never return null. Called once per request, from any thread.
using AllowedHostsSource = std::function<std::shared_ptr<const std::set<std::string>>()>;

// The bodies of the guard's 403 replies, in the caller's language (Flitzbox:
// "ungültiger Host", "ungültiger Origin").
struct GuardRefusals {
  std::string badHost;
  std::string badOrigin;
};

// Judges every request against the set `allowedHosts` gives at that moment,
// Host and Origin against the same version, then passes it to `next` or
// answers 403 with the matching text of `refusals`.
Handler guardRequests(Handler next, AllowedHostsSource allowedHosts, GuardRefusals refusals);

}  // namespace flitz::http
