/*
 * Runs handlers through answer() and looks at the reply and at the lines it logs. runCoroutine
 * drives the awaitable to its end and hands back the Response, so each test reads like a plain
 * call. An exception from the handler must end inside answer(), whether or not a log was given.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "http/exchange.hpp"
#include "support/run_handler.hpp"

using namespace flitz::http;
using flitz::test::bodyText;
using flitz::test::runCoroutine;

// A fault in a handler answers 500 and is logged once, with what the
// exception says; a handler that answers is neither changed nor logged.
TEST(Answer, HandlerExceptionBecomesA500LoggedOnce) {
  struct Case {
    const char* name;
    bool throws;
    Status want;
  } cases[] = {
      {"answers", false, Status::no_content},
      {"throws", true, Status::internal_server_error},
  };
  for (const auto& c : cases) {
    // The handler keeps a reference to the row, and its coroutine runs within this loop pass,
    // while c and handler are both alive.
    const Handler handler = [&c](Request&) -> net::awaitable<Response> {
      if (c.throws) throw std::runtime_error("Platte voll");
      Response res;
      res.status = Status::no_content;
      co_return res;
    };
    std::vector<std::string> lines;
    const auto log = [&lines](std::string_view line) { lines.emplace_back(line); };
    Request req;
    req.method = "POST";
    req.path = "/upload";
    const Response res = runCoroutine([&] { return answer(handler, req, log); });
    EXPECT_EQ(res.status, c.want) << c.name;
    if (!c.throws) {
      EXPECT_TRUE(lines.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(bodyText(res), "500 Internal Server Error\n") << c.name;
    // Stops the test here, because lines[0] below must not be read from an empty vector.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find("POST /upload"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("Platte voll"), std::string::npos) << lines[0];
  }
}

TEST(Answer, HandlerExceptionWithoutALogStillAnswers500) {
  const Handler handler = [](Request&) -> net::awaitable<Response> {
    throw std::runtime_error("kaputt");
    // Never reached, but co_return makes this lambda a coroutine, so the exception is raised while
    // it runs.
    co_return Response{};
  };
  Request req;
  const Response res = runCoroutine([&] { return answer(handler, req, {}); });
  EXPECT_EQ(res.status, Status::internal_server_error);
}
