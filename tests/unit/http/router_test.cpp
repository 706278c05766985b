/*
 * Checks the routing rules on a RouteTable filled from kPatterns, then the registration of
 * handlers in Router and the decoding of percent escapes. decide() takes method, path and query
 * and gives either a match, with the index of the pattern and its wildcard values, or a redirect
 * to the cleaned path. The tests turn that index back into a pattern, so they rely on the order in
 * which patterns were added.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "http/router.hpp"

using namespace flitz::http;

namespace {
// A table of its own for the routing rules: method and catch-all patterns,
// GET beside HEAD, wildcards. The program's own list is checked in
// tests/unit/app.
constexpr const char* kPatterns[] = {
    "/",
    "/host",
    "GET /logo.png",
    "/qr",
    "/upload",
    "POST /outbox",
    "GET /api/outbox",
    "GET /api/received",
    "GET /outbox/{name}",
    "DELETE /outbox/{name}",
    "GET /api/info",
    "GET /api/settings",
    "POST /api/settings",
};

// Patterns are added in the order of kPatterns, so a match index is also an index into that array.
// A refused pattern would shift those after it, which is why each add is checked.
RouteTable table() {
  RouteTable t;
  for (const char* p : kPatterns) {
    EXPECT_TRUE(t.add(p)) << p;
  }
  return t;
}
}  // namespace

// A GET pattern also takes HEAD, but no other method. Whatever fits no other pattern falls to "/",
// so a wrong method or a trailing slash ends there too. The path is split before it is decoded:
// "/outbox/a%2Fb" is one segment with the name "a/b", and "%2E%2E" becomes the name ".." without a
// redirect.
TEST(RouteTable, PicksHandlerByMethodAndPath) {
  RouteTable t = table();
  struct Case {
    const char* method;
    const char* path;
    std::string_view want;  // the pattern that takes it
    // Null for rows whose pattern has no wildcard; the loop then skips the check of the
    // parameters.
    const char* name = nullptr;
  } cases[] = {
      {"GET", "/", "/"},
      {"POST", "/", "/"},
      {"GET", "/host", "/host"},
      {"DELETE", "/host", "/host"},
      {"GET", "/logo.png", "GET /logo.png"},
      {"HEAD", "/logo.png", "GET /logo.png"},
      {"POST", "/logo.png", "/"},
      {"GET", "/logo.png/", "/"},
      {"GET", "/LOGO.PNG", "/"},
      {"PUT", "/qr", "/qr"},
      {"GET", "/upload", "/upload"},
      {"GET", "/upload/", "/"},
      {"POST", "/outbox", "POST /outbox"},
      {"GET", "/outbox", "/"},
      {"POST", "/api/outbox", "/"},
      {"HEAD", "/api/received", "GET /api/received"},
      {"GET", "/outbox/a.txt", "GET /outbox/{name}", "a.txt"},
      {"HEAD", "/outbox/%C3%9Cber%20uns.pdf", "GET /outbox/{name}", "Über uns.pdf"},
      {"GET", "/outbox/a%2Fb", "GET /outbox/{name}", "a/b"},
      {"GET", "/outbox/%2E%2E", "GET /outbox/{name}", ".."},
      {"DELETE", "/outbox/x", "DELETE /outbox/{name}", "x"},
      {"PUT", "/outbox/x", "/"},
      {"GET", "/outbox/", "/"},
      {"GET", "/outbox/a/b", "/"},
      {"HEAD", "/api/info", "GET /api/info"},
      {"PUT", "/api/settings", "/"},
      {"POST", "/api/settings", "POST /api/settings"},
      {"get", "/api/info", "/"},
      {"GET", "/index.html", "/"},
      {"GET", "/api/%69nfo", "GET /api/info"},
  };
  for (const auto& c : cases) {
    auto d = t.decide(c.method, c.path, "");
    ASSERT_TRUE(d.match) << c.method << " " << c.path;
    EXPECT_FALSE(d.redirect) << c.method << " " << c.path;
    EXPECT_EQ(kPatterns[d.match->index], c.want) << c.method << " " << c.path;
    if (c.name) {
      // Guards the reads of params[0] that follow.
      ASSERT_EQ(d.match->params.size(), 1u);
      EXPECT_EQ(d.match->params[0].first, "name");
      EXPECT_EQ(d.match->params[0].second, c.name) << c.path;
    }
  }
}

TEST(RouteTable, UncleanPathsRedirectWithQueryKept) {
  RouteTable t = table();
  // A trailing slash survives the cleaning, so "/a/b/../" becomes "/a/", and ".." at the root
  // stays at the root. The question mark is added only when there is a query.
  struct Case {
    const char* path;
    const char* query;
    const char* location;
  } cases[] = {
      {"//api/info", "", "/api/info"},
      {"/api/./info", "a=1&b", "/api/info?a=1&b"},
      {"/x/../api/info", "", "/api/info"},
      {"/outbox//", "", "/outbox/"},
      {"/a/b/../", "", "/a/"},
      {"/..", "", "/"},
  };
  for (const auto& c : cases) {
    auto d = t.decide("GET", c.path, c.query);
    ASSERT_TRUE(d.redirect) << c.path;
    EXPECT_EQ(*d.redirect, c.location) << c.path;
    EXPECT_FALSE(d.match);
  }
}

// In turn: a method without a path, a path without its leading slash, and a path with an empty
// segment.
TEST(RouteTable, RejectsMalformedPatterns) {
  RouteTable t;
  EXPECT_FALSE(t.add("GET"));
  EXPECT_FALSE(t.add("GET x"));
  EXPECT_FALSE(t.add("/a//b"));
}

TEST(Router, RefusesAMalformedPatternAtRegistration) {
  const Handler h = [](Request&) -> net::awaitable<Response> { co_return Response{}; };
  Router router;
  // Besides the forms the table refuses above, an empty pattern and a trailing slash after a name
  // must throw.
  for (const char* bad : {"GET", "GET x", "/a//b", "", "POST /upload/"}) {
    EXPECT_THROW(router.handle(bad, h), std::invalid_argument) << bad;
  }
  EXPECT_NO_THROW(router.handle("GET /a/{name}", h));
  EXPECT_NO_THROW(router.handle("/", h));
  // The refused patterns left no entry behind: table and handlers agree.
  const auto d = router.table().decide("GET", "/a/x", "");
  ASSERT_TRUE(d.match);
  // The first accepted pattern has index 0 although five were refused before it. Had one of them
  // taken a place in the table, the index would pick the wrong handler.
  EXPECT_EQ(d.match->index, 0u);
}

TEST(PercentDecode, KeepsInvalidEscapes) {
  EXPECT_EQ(percentDecode("a%20b"), "a b");
  // "%zz" has no hex digits and "%4" has only one, so both are copied as they stand.
  EXPECT_EQ(percentDecode("%zz%4"), "%zz%4");
  EXPECT_EQ(percentDecode("%2f%2F"), "//");
  // A percent sign at the very end has no digits after it and must not lead to a read past the
  // text.
  EXPECT_EQ(percentDecode("100%"), "100%");
}
