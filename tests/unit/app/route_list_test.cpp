/*
 * Checks the program's own route list against the real route table. One test looks at each pattern
 * alone, the other loads the whole list and asks which pattern a request reaches. Both read
 * kRoutes, so a new route is covered by the first test at once but needs its own row in the
 * second.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "app/route_list.hpp"
#include "http/router.hpp"

using flitz::app::kRoutes;
using flitz::http::RouteTable;

namespace {
RouteTable programTable() {
  RouteTable t;
  for (const auto& entry : kRoutes) {
    // Patterns go in by list order, because the index in a match is later used to look up kRoutes.
    // EXPECT is used since ASSERT cannot return from a function with a result.
    EXPECT_TRUE(t.add(entry.pattern)) << entry.pattern;
  }
  return t;
}
}  // namespace

TEST(RouteList, PatternsAreWellFormedAndDistinct) {
  std::set<std::string_view> seen;
  for (const auto& entry : kRoutes) {
    // A fresh table for each pattern, so a refusal cannot come from a clash with another one.
    RouteTable one;
    EXPECT_TRUE(one.add(entry.pattern)) << entry.pattern;
    EXPECT_TRUE(seen.insert(entry.pattern).second) << "listed twice: " << entry.pattern;
  }
}

// Requests the program must route to a given pattern; "/" is the page
// handler that answers 404 for anything but "/" itself.
TEST(RouteList, RoutesEachRequestToItsPattern) {
  const RouteTable t = programTable();
  // HEAD is served by a GET pattern, as with "/logo.png". A known path with another method, such
  // as GET on "/api/uploads", falls through to "/".
  struct Case {
    const char* method;
    const char* path;
    std::string_view want;
  } cases[] = {
      {"GET", "/", "/"},
      {"GET", "/host", "/host"},
      {"HEAD", "/logo.png", "GET /logo.png"},
      {"GET", "/qr", "/qr"},
      {"GET", "/qr/abholen", "/qr/abholen"},
      {"GET", "/qr/anderes", "/"},
      {"POST", "/upload", "/upload"},
      {"POST", "/outbox", "POST /outbox"},
      {"GET", "/api/outbox", "GET /api/outbox"},
      {"GET", "/api/received", "GET /api/received"},
      {"GET", "/api/transfers", "GET /api/transfers"},
      {"GET", "/outbox/a.txt", "GET /outbox/{name}"},
      {"DELETE", "/outbox/a.txt", "DELETE /outbox/{name}"},
      {"GET", "/api/info", "GET /api/info"},
      {"GET", "/api/settings", "GET /api/settings"},
      {"POST", "/api/settings", "POST /api/settings"},
      {"GET", "/abholen", "GET /abholen"},
      {"HEAD", "/abholen", "GET /abholen"},
      {"POST", "/abholen", "/"},
      {"GET", "/api/pruefung", "GET /api/pruefung"},
      {"POST", "/api/uploads", "POST /api/uploads"},
      {"GET", "/api/uploads", "/"},
      {"PATCH", "/api/uploads/AbC-_x", "/api/uploads/{id}"},
      {"HEAD", "/api/uploads/AbC-_x", "/api/uploads/{id}"},
      {"DELETE", "/api/uploads/AbC-_x", "/api/uploads/{id}"},
  };
  for (const auto& c : cases) {
    const auto d = t.decide(c.method, c.path, "");
    // Stops before the next line would read an empty match.
    ASSERT_TRUE(d.match) << c.method << " " << c.path;
    EXPECT_EQ(kRoutes.at(d.match->index).pattern, c.want) << c.method << " " << c.path;
  }
}
