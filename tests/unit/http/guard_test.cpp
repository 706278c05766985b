/*
 * Checks the Host and Origin rules first as a table on judgeRequest, then through guardRequests,
 * which wraps a handler and answers 403 in its place when the verdict is bad. The wrapped handlers
 * here reply with a default Response, so status 200 means the request got through. The guard takes
 * its allowed set from a callback, and the tests use that to change the set between requests.
 */
#include <gtest/gtest.h>

#include <memory>

#include "http/guard.hpp"
#include "support/run_handler.hpp"

using namespace flitz::http;

namespace {
const std::set<std::string> kAllowed{"192.168.1.20:5757", "127.0.0.1:5757", "localhost:5757", "[::1]:5757"};

// A null origin leaves the field out, while "" sets it to an empty value. The table has a POST row
// for each, and both must pass.
Fields withOrigin(const char* origin) {
  Fields f;
  if (origin) f.set(Field::origin, origin);
  return f;
}
}  // namespace

// Host is judged before Origin: the row where both are foreign wants badHost. A GET passes with a
// foreign Origin, but POST, PUT, DELETE and OPTIONS do not. Methods are case-sensitive, so "get"
// does not count as GET and its Origin is judged. The scheme of an Origin may be in upper case,
// its host may not, and "https" or a lacking port is refused even for localhost.
TEST(Guard, HostAndOriginRules) {
  struct Case {
    const char* host;
    const char* method;
    const char* origin;
    GuardVerdict want;
  } cases[] = {
      {"192.168.1.20:5757", "GET", nullptr, GuardVerdict::pass},
      {"192.168.1.20", "GET", nullptr, GuardVerdict::badHost},
      {"LOCALHOST:5757", "GET", nullptr, GuardVerdict::badHost},
      {"localhost:5757", "GET", nullptr, GuardVerdict::pass},
      {"127.0.0.1:5757", "HEAD", nullptr, GuardVerdict::pass},
      {"[::1]:5757", "GET", nullptr, GuardVerdict::pass},
      {"", "GET", nullptr, GuardVerdict::badHost},
      {" localhost:5757", "GET", nullptr, GuardVerdict::badHost},
      {"evil.example:5757", "POST", "http://evil.example", GuardVerdict::badHost},
      {"localhost:5757", "GET", "http://evil.example", GuardVerdict::pass},
      {"localhost:5757", "POST", nullptr, GuardVerdict::pass},
      {"localhost:5757", "POST", "", GuardVerdict::pass},
      {"localhost:5757", "POST", "http://localhost:5757", GuardVerdict::pass},
      {"localhost:5757", "POST", "HTTP://localhost:5757", GuardVerdict::pass},
      {"localhost:5757", "POST", "http://192.168.1.20:5757", GuardVerdict::pass},
      {"localhost:5757", "POST", "http://[::1]:5757", GuardVerdict::pass},
      {"localhost:5757", "POST", "https://localhost:5757", GuardVerdict::badOrigin},
      {"localhost:5757", "POST", "http://localhost", GuardVerdict::badOrigin},
      {"localhost:5757", "POST", "http://evil.example:5757", GuardVerdict::badOrigin},
      {"localhost:5757", "POST", "http://LOCALHOST:5757", GuardVerdict::badOrigin},
      {"localhost:5757", "POST", "null", GuardVerdict::badOrigin},
      {"localhost:5757", "POST", "http://local host:5757", GuardVerdict::badOrigin},
      {"localhost:5757", "DELETE", "http://evil.example", GuardVerdict::badOrigin},
      {"localhost:5757", "PUT", "http://evil.example", GuardVerdict::badOrigin},
      {"localhost:5757", "OPTIONS", "http://evil.example", GuardVerdict::badOrigin},
      {"localhost:5757", "get", "http://evil.example", GuardVerdict::badOrigin},
      // No authority: Boost.URL 1.81 asserted on these before the check
      // for "http://" kept them away from it.
      {"localhost:5757", "POST", "http:?", GuardVerdict::badOrigin},
      {"localhost:5757", "POST", "HTTP:?x", GuardVerdict::badOrigin},
      {"localhost:5757", "POST", "http:", GuardVerdict::badOrigin},
      {"localhost:5757", "POST", "http:/localhost:5757", GuardVerdict::badOrigin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judgeRequest(kAllowed, c.host, c.method, withOrigin(c.origin)), c.want)
        << c.method << " Host=" << c.host << " Origin=" << (c.origin ? c.origin : "<none>");
  }
}

// The program's set changes with the LAN address: the guard must judge each
// request by the set of that moment, Host and Origin alike.
TEST(Guard, JudgesEachRequestByTheSetOfThatMoment) {
  // The set behind the pointer is const and is replaced as a whole, so whoever still holds the old
  // pointer keeps a complete old set.
  auto current = std::make_shared<const std::set<std::string>>(
      std::set<std::string>{"192.168.1.20:5757", "localhost:5757"});
  const Handler answer = [](Request&) -> net::awaitable<Response> { co_return Response{}; };
  // The callback captures current by reference, so the assignment further down reaches the guard
  // that is already built. A capture by value would go on returning the first set.
  const Handler guarded = guardRequests(answer, [&] { return current; }, {"bad host", "bad origin"});
  auto status = [&](const char* host, const char* method, const char* origin) {
    Request req;
    req.host = host;
    req.method = method;
    req.headers = withOrigin(origin);
    return flitz::test::runHandler(guarded, req).status;
  };
  EXPECT_EQ(status("10.0.0.7:5757", "GET", nullptr), Status::forbidden);
  // Host is in the set here, so the 403 can only come from the Origin.
  EXPECT_EQ(status("localhost:5757", "POST", "http://10.0.0.7:5757"), Status::forbidden);

  current = std::make_shared<const std::set<std::string>>(
      std::set<std::string>{"10.0.0.7:5757", "localhost:5757"});
  EXPECT_EQ(status("10.0.0.7:5757", "GET", nullptr), Status::ok);
  EXPECT_EQ(status("localhost:5757", "POST", "http://10.0.0.7:5757"), Status::ok);
  // The address that dropped out is refused by the same guarded handler, without building a new
  // one.
  EXPECT_EQ(status("192.168.1.20:5757", "GET", nullptr), Status::forbidden);
}

// The guard is generic; the program's German texts come from its caller.
TEST(Guard, RefusesWithTheCallersTexts) {
  const auto allowed = std::make_shared<const std::set<std::string>>(kAllowed);
  const Handler answer = [](Request&) -> net::awaitable<Response> { co_return Response{}; };
  const Handler guarded = guardRequests(answer, [&] { return allowed; }, {"bad host", "bad origin"});
  // One row for each refusal text: a foreign Host without an Origin, then a good Host with a
  // foreign Origin. The expected bodies end in a newline that the texts given to guardRequests do
  // not have.
  const struct {
    const char* host;
    const char* origin;
    const char* body;
  } cases[] = {
      {"10.0.0.7:5757", nullptr, "bad host\n"},
      {"localhost:5757", "http://10.0.0.7:5757", "bad origin\n"},
  };
  for (const auto& c : cases) {
    Request req;
    req.host = c.host;
    req.method = "POST";
    req.headers = withOrigin(c.origin);
    const Response got = flitz::test::runHandler(guarded, req);
    EXPECT_EQ(got.status, Status::forbidden) << c.host;
    // The body must be a single part, and this has to hold before body[0] is read.
    ASSERT_EQ(got.body.size(), 1u) << c.host;
    EXPECT_EQ(std::get<std::string>(got.body[0]), c.body) << c.host;
  }
}
