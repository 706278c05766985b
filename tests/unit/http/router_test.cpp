#include <gtest/gtest.h>

#include "http/router.hpp"

using namespace flitz::http;

namespace {
RouteTable appTable() {
  RouteTable t;
  for (const char* p : {"/", "/host", "GET /logo.png", "/qr", "/upload", "POST /outbox", "GET /api/outbox",
                        "GET /api/received", "GET /outbox/{name}", "DELETE /outbox/{name}", "GET /api/info",
                        "GET /api/settings", "POST /api/settings"}) {
    EXPECT_TRUE(t.add(p)) << p;
  }
  return t;
}
constexpr std::size_t kCatchAll = 0;
}  // namespace

TEST(RouteTable, PicksHandlerByMethodAndPath) {
  RouteTable t = appTable();
  struct Case {
    const char* method;
    const char* path;
    std::size_t want;
    const char* name = nullptr;
  } cases[] = {
      {"GET", "/", kCatchAll},
      {"POST", "/", kCatchAll},
      {"GET", "/host", 1},
      {"DELETE", "/host", 1},
      {"GET", "/logo.png", 2},
      {"HEAD", "/logo.png", 2},
      {"POST", "/logo.png", kCatchAll},
      {"GET", "/logo.png/", kCatchAll},
      {"GET", "/LOGO.PNG", kCatchAll},
      {"PUT", "/qr", 3},
      {"GET", "/upload", 4},
      {"GET", "/upload/", kCatchAll},
      {"POST", "/outbox", 5},
      {"GET", "/outbox", kCatchAll},
      {"POST", "/api/outbox", kCatchAll},
      {"HEAD", "/api/received", 7},
      {"GET", "/outbox/a.txt", 8, "a.txt"},
      {"HEAD", "/outbox/%C3%9Cber%20uns.pdf", 8, "Über uns.pdf"},
      {"GET", "/outbox/a%2Fb", 8, "a/b"},
      {"GET", "/outbox/%2E%2E", 8, ".."},
      {"DELETE", "/outbox/x", 9, "x"},
      {"PUT", "/outbox/x", kCatchAll},
      {"GET", "/outbox/", kCatchAll},
      {"GET", "/outbox/a/b", kCatchAll},
      {"HEAD", "/api/info", 10},
      {"PUT", "/api/settings", kCatchAll},
      {"POST", "/api/settings", 12},
      {"get", "/api/info", kCatchAll},
      {"GET", "/index.html", kCatchAll},
      {"GET", "/api/%69nfo", 10},
  };
  for (const auto& c : cases) {
    auto d = t.decide(c.method, c.path, "");
    ASSERT_TRUE(d.match) << c.method << " " << c.path;
    EXPECT_FALSE(d.redirect) << c.method << " " << c.path;
    EXPECT_EQ(d.match->index, c.want) << c.method << " " << c.path;
    if (c.name) {
      ASSERT_EQ(d.match->params.size(), 1u);
      EXPECT_EQ(d.match->params[0].first, "name");
      EXPECT_EQ(d.match->params[0].second, c.name) << c.path;
    }
  }
}

TEST(RouteTable, UncleanPathsRedirectWithQueryKept) {
  RouteTable t = appTable();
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

TEST(RouteTable, RejectsMalformedPatterns) {
  RouteTable t;
  EXPECT_FALSE(t.add("GET"));
  EXPECT_FALSE(t.add("GET x"));
  EXPECT_FALSE(t.add("/a//b"));
}

TEST(Router, RefusesAMalformedPatternAtRegistration) {
  const Handler h = [](Request&) -> net::awaitable<Response> { co_return Response{}; };
  Router router;
  for (const char* bad : {"GET", "GET x", "/a//b", "", "POST /upload/"}) {
    EXPECT_THROW(router.handle(bad, h), std::invalid_argument) << bad;
  }
  EXPECT_NO_THROW(router.handle("GET /a/{name}", h));
  EXPECT_NO_THROW(router.handle("/", h));
  // The refused patterns left no entry behind: table and handlers agree.
  const auto d = router.table().decide("GET", "/a/x", "");
  ASSERT_TRUE(d.match);
  EXPECT_EQ(d.match->index, 0u);
}

TEST(PercentDecode, KeepsInvalidEscapes) {
  EXPECT_EQ(percentDecode("a%20b"), "a b");
  EXPECT_EQ(percentDecode("%zz%4"), "%zz%4");
  EXPECT_EQ(percentDecode("%2f%2F"), "//");
  EXPECT_EQ(percentDecode("100%"), "100%");
}
