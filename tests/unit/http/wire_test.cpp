/*
 * Checks the step between parsed HTTP heads and the program's own Request and Response. On the way
 * in, splitTarget cuts up the request target, codingRefusal judges Transfer-Encoding, and
 * fillRequest fills a Request or returns an answer that replaces the handler's. On the way out,
 * frameResponse and serializeHead produce the head and decide on length, Connection and whether a
 * body follows. The tests work on heads built by makeHead and need no socket.
 */
#include "http/wire.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace flitz::http {
namespace {

struct TargetCase {
  const char* target;
  // When false, the remaining fields are not compared.
  bool ok;
  bool absolute;
  const char* path;
  const char* query;
  // Empty in origin form, where the target names no host.
  const char* host;
};

TEST(SplitTarget, SplitsOriginAndAbsoluteFormAndRefusesTheRest) {
  const TargetCase cases[] = {
      // Origin form: cut at the first '?', everything kept as sent.
      {"/", true, false, "/", "", ""},
      {"/a/b?x=1&y", true, false, "/a/b", "x=1&y", ""},
      {"/a?b?c", true, false, "/a", "b?c", ""},
      {"/?", true, false, "/", "", ""},
      {"/%C3%9Cber%20uns.pdf?n=%2F", true, false, "/%C3%9Cber%20uns.pdf", "n=%2F", ""},
      {"//x/../y", true, false, "//x/../y", "", ""},
      // Absolute form: the host (with port) comes from the target.
      {"http://example.org:5757/f?q=1", true, true, "/f", "q=1", "example.org:5757"},
      {"http://example.org", true, true, "/", "", "example.org"},
      {"http://example.org?q", true, true, "/", "q", "example.org"},
      {"http://[::1]:5757/a%20b", true, true, "/a%20b", "", "[::1]:5757"},
      {"HTTP://Example.org/", true, true, "/", "", "Example.org"},
      {"https://h", true, true, "/", "", "h"},
      {"hTtPs://h:1/a%41?%20", true, true, "/a%41", "%20", "h:1"},
      {"http://h/a:b@c;d=e,f!$&'()*+~/?x=/?", true, true, "/a:b@c;d=e,f!$&'()*+~/", "x=/?", "h"},
      {"http://192.0.2.1:5757?", true, true, "/", "", "192.0.2.1:5757"},
      // The asterisk form, split here and judged by method in fillRequest.
      {"*", true, false, "", "", ""},
      // Authority form, and anything without an authority.
      {"example.org:443", false, false, "", "", ""},
      {"**", false, false, "", "", ""},
      {"", false, false, "", "", ""},
      {"a/b", false, false, "", "", ""},
      {"?q", false, false, "", "", ""},
      {"mailto:someone@example.org", false, false, "", "", ""},
      {"http://exa mple.org/", false, false, "", "", ""},
      {"http://example.org/%zz", false, false, "", "", ""},
      // Found by fuzzing: a scheme, a colon, then no path Boost.URL 1.81
      // can segment (it asserted), and a path without its "/" after the
      // authority (it took "index.html" for the path).
      {"x:?", false, false, "", "", ""},
      {"G:\x83", false, false, "", "", ""},
      {"http://127.0.0.1:5757index.html", false, false, "", "", ""},
      // Absolute form: only http and https, a non-empty host, no user
      // info, no fragment, no stray byte in path or query.
      {"ftp://h/", false, false, "", "", ""},
      {"httpx://h/", false, false, "", "", ""},
      {"http:/h/", false, false, "", "", ""},
      {"http:h", false, false, "", "", ""},
      {"http://", false, false, "", "", ""},
      {"http:///p", false, false, "", "", ""},
      {"http://:5757/", false, false, "", "", ""},
      {"http://user@h/", false, false, "", "", ""},
      {"http://h:port/", false, false, "", "", ""},
      {"http://[::1/", false, false, "", "", ""},
      {"http://h/p#f", false, false, "", "", ""},
      {"http://h#f", false, false, "", "", ""},
      {"http://h/%4", false, false, "", "", ""},
      {"http://h/%", false, false, "", "", ""},
      {"http://h/\xc3\xa4", false, false, "", "", ""},
      {"http://h/a\\b", false, false, "", "", ""},
      {"http://h?\x83", false, false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Target t = splitTarget(c.target);
    EXPECT_EQ(t.ok, c.ok);
    // The parts of a refused target are not specified, so only ok is checked.
    if (!c.ok) continue;
    // string_view compares the characters; == on the bare pointers would compare addresses.
    EXPECT_EQ(t.asterisk, std::string_view(c.target) == "*");
    EXPECT_EQ(t.absolute, c.absolute);
    EXPECT_EQ(t.path, c.path);
    EXPECT_EQ(t.query, c.query);
    EXPECT_EQ(t.host, c.host);
  }
}

// version is ten times the major number plus the minor one: 11 is HTTP/1.1 and 10 is HTTP/1.0. The
// method is GET until a test overwrites it.
RequestHead makeHead(std::string_view target, unsigned version, std::vector<const char*> hosts) {
  RequestHead head;
  head.method_string("GET");
  head.target(target);
  head.version(version);
  // insert adds a line even when the field exists. set would replace it, and the rows with two
  // Host headers would then carry only one.
  for (const char* h : hosts) head.insert(Field::host, h);
  return head;
}

std::string bodyText(const Response& res) {
  std::string text;
  // std::get throws on a piece that is not a string, so this helper suits only answers made of
  // text.
  for (const auto& piece : res.body) text += std::get<std::string>(piece);
  return text;
}

struct HeadCase {
  const char* target;
  unsigned version;
  std::vector<const char*> hosts;
  const char* refusal;  // body of the 400, or nullptr when the request is handled
  const char* host;     // what req.host becomes
};

// HTTP/1.1 needs a Host header unless the target is absolute, HTTP/1.0 may go without, and two are
// refused in both versions even when they are equal.
TEST(FillRequest, RefusesBadTargetsAndHostCountsBeforeTheHandler) {
  const HeadCase cases[] = {
      {"/", 11, {"phone.local:5757"}, nullptr, "phone.local:5757"},
      {"/", 10, {}, nullptr, ""},
      {"/", 10, {"a"}, nullptr, "a"},
      {"/", 11, {}, "400 Bad Request: missing required Host header\n", ""},
      {"/", 11, {"a", "b"}, "400 Bad Request: too many Host headers\n", ""},
      {"/", 10, {"a", "a"}, "400 Bad Request: too many Host headers\n", ""},
      // An absolute target carries its host; it wins over the header.
      {"http://h:1/p", 11, {}, nullptr, "h:1"},
      {"http://h:1/p", 11, {"other"}, nullptr, "h:1"},
      {"http://h:1/p", 11, {"a", "b"}, "400 Bad Request: too many Host headers\n", "h:1"},
      {"*", 11, {"a"}, "400 Bad Request\n", "a"},
      {"a/b", 10, {}, "400 Bad Request\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " HTTP/" + std::to_string(c.version) + " hosts=" +
                 std::to_string(c.hosts.size()));
    Request req;
    // The empty endpoints are enough here, as addresses play no part in these rules.
    const std::optional<Response> refusal = fillRequest(req, makeHead(c.target, c.version, c.hosts), {}, {});
    // ASSERT, because the text comparison below would otherwise meet the null refusal of a handled
    // row.
    ASSERT_EQ(refusal.has_value(), c.refusal != nullptr);
    if (refusal) {
      EXPECT_EQ(refusal->status, Status::bad_request);
      EXPECT_EQ(bodyText(*refusal), c.refusal);
    }
    // Checked for refused requests as well. With two Host lines and target "/", host stays empty;
    // with the absolute target it is already "h:1" when the refusal comes.
    EXPECT_EQ(req.host, c.host);
    EXPECT_EQ(req.version, c.version);
  }
}

// The field lines are read as one list, and empty elements are skipped, so "," followed by
// "chunked" is a lone chunked. If the list does not end in chunked, or names it twice, the answer
// is 400; if another coding comes before a final chunked, it is 501.
TEST(CodingRefusal, OnlyALoneFinalChunkedIsRead) {
  struct Case {
    unsigned version;
    std::vector<const char*> fields;  // one Transfer-Encoding line each
    // nullopt means that the body can be read.
    std::optional<Status> want;
  } cases[] = {
      {11, {}, std::nullopt},
      {11, {"chunked"}, std::nullopt},
      {11, {"CHUNKED"}, std::nullopt},
      {11, {" chunked ,"}, std::nullopt},
      {11, {",", "chunked"}, std::nullopt},
      // The body's end cannot be known: RFC 9112 6.3 asks for 400 and close.
      {11, {"identity"}, Status::bad_request},
      {11, {"xchunked"}, Status::bad_request},
      {11, {"chunked, identity"}, Status::bad_request},
      {11, {"chunked", "identity"}, Status::bad_request},
      {11, {"gzip"}, Status::bad_request},
      {11, {"chunked;x=1"}, Status::bad_request},
      {11, {""}, Status::bad_request},
      {11, {"chunked, chunked"}, Status::bad_request},
      {11, {"chunked", "chunked"}, Status::bad_request},
      // Framed, but by a coding this server does not decode.
      {11, {"gzip, chunked"}, Status::not_implemented},
      {11, {"gzip", "chunked"}, Status::not_implemented},
      {11, {"identity, chunked"}, Status::not_implemented},
      // HTTP/1.0 knows no transfer codings (RFC 9112 6.1).
      {10, {"chunked"}, Status::bad_request},
  };
  for (const auto& c : cases) {
    RequestHead head = makeHead("/", c.version, {"h"});
    std::string trace = "HTTP/" + std::to_string(c.version);
    for (const char* f : c.fields) {
      // insert keeps the lines apart and in order. Order matters: "gzip" then "chunked" gives 501,
      // while "chunked" then "identity" gives 400.
      head.insert(Field::transfer_encoding, f);
      // The brackets make blanks and empty values visible in a failure message.
      trace += std::string(" [") + f + "]";
    }
    EXPECT_EQ(codingRefusal(head), c.want) << trace;
  }
}

// An answer is not always a refusal: OPTIONS with "*" gets an empty 200 from fillRequest itself.
// The target is judged before the coding, so "x:?" with "identity" gets the plain 400 text without
// "Transfer-Encoding".
TEST(FillRequest, AnswersOptionsAsteriskAndRefusesUnreadableCodingsBeforeTheHandler) {
  struct Case {
    const char* method;
    const char* target;
    std::vector<const char*> hosts;
    const char* coding;  // Transfer-Encoding, or nullptr
    std::optional<Status> status;  // nullopt: handled
    const char* body;
  } cases[] = {
      {"OPTIONS", "*", {"h"}, nullptr, Status::ok, ""},
      {"OPTIONS", "*", {}, nullptr, Status::bad_request, "400 Bad Request: missing required Host header\n"},
      {"GET", "*", {"h"}, nullptr, Status::bad_request, "400 Bad Request\n"},
      {"options", "*", {"h"}, nullptr, Status::bad_request, "400 Bad Request\n"},
      {"OPTIONS", "/x", {"h"}, nullptr, std::nullopt, ""},
      {"POST", "/upload", {"h"}, "chunked", std::nullopt, ""},
      {"POST", "/upload", {"h"}, "gzip, chunked", Status::not_implemented,
       "501 Not Implemented: Transfer-Encoding\n"},
      {"POST", "/upload", {"h"}, "chunked, identity", Status::bad_request, "400 Bad Request: Transfer-Encoding\n"},
      {"POST", "x:?", {"h"}, "identity", Status::bad_request, "400 Bad Request\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + (c.coding ? std::string(" TE: ") + c.coding : ""));
    RequestHead head = makeHead(c.target, 11, c.hosts);
    // Replaces the GET from makeHead. The spelling is kept, which is why "options" is not taken
    // for OPTIONS.
    head.method_string(c.method);
    if (c.coding) head.insert(Field::transfer_encoding, c.coding);
    Request req;
    const std::optional<Response> answer = fillRequest(req, head, {}, {});
    // Ends the test on a mismatch, since the lines below read both optionals.
    ASSERT_EQ(answer.has_value(), c.status.has_value());
    if (!answer) continue;
    EXPECT_EQ(answer->status, *c.status);
    EXPECT_EQ(bodyText(*answer), c.body);
  }
}

TEST(FillRequest, CopiesTheHeadAndBothEnds) {
  // "%41" would be "A" if it were decoded; target and query must still show the escape.
  RequestHead head = makeHead("/api/info?x=%41", 11, {"h"});
  head.method_string("get");
  head.insert(Field::user_agent, "test");
  const net::ip::tcp::endpoint peer(net::ip::make_address("fe80::1"), 40000);
  // An IPv4 address in its IPv6-mapped form. req.local must equal this endpoint unchanged, not a
  // plain IPv4 one.
  const net::ip::tcp::endpoint local(net::ip::make_address("::ffff:192.168.1.2"), 5757);
  Request req;
  // An empty result means that the request goes on to the handler.
  ASSERT_FALSE(fillRequest(req, head, peer, local));
  EXPECT_EQ(req.method, "get");  // as sent: methods are case-sensitive
  EXPECT_EQ(req.target, "/api/info?x=%41");
  EXPECT_EQ(req.path, "/api/info");
  EXPECT_EQ(req.query, "x=%41");
  EXPECT_EQ(req.headers[Field::user_agent], "test");
  EXPECT_EQ(req.peer, peer.address());
  EXPECT_EQ(req.peerPort, 40000);
  EXPECT_EQ(req.local, local);
}

// The value is compared as a whole and without regard to case, so "100-continue-later" does not
// count. HTTP/1.0 has no interim responses, so the field is ignored there.
TEST(ExpectsContinue, OnlyAnHttp11RequestAsksForIt) {
  const struct {
    unsigned version;
    const char* expect;  // nullptr: no Expect field
    bool want;
  } cases[] = {
      {11, "100-continue", true},
      {11, "100-Continue", true},
      {10, "100-continue", false},
      {11, nullptr, false},
      {11, "100-continue-later", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expect ? c.expect : "(none)");
    RequestHead head = makeHead("/upload", c.version, {"h"});
    if (c.expect) head.insert(Field::expect, c.expect);
    EXPECT_EQ(expectsContinue(head), c.want);
  }
}

Response withBody(Status status, std::vector<BodyPiece> body) {
  Response res;
  res.status = status;
  // A fixed date keeps the head predictable; without one the current time would be written. Date
  // is set before Content-Type, the order in which the expected heads list them.
  res.headers.set(Field::date, "Tue, 15 Dec 2026 12:00:00 GMT");
  res.headers.set(Field::content_type, "text/plain");
  res.body = std::move(body);
  return res;
}

struct FramingCase {
  const char* name;
  Response res;
  unsigned version;
  bool keepAlive;
  bool headRequest;
  std::string head;  // after the fixed Date and Content-Type lines
  bool sendBody;
};

// Connection is written only where the wish differs from the default of the version: "close" for
// 1.1, which otherwise stays open, and "keep-alive" for 1.0, which otherwise closes.
TEST(FrameResponse, WritesStatusLengthAndConnectionForEachVersion) {
  // The mixed row counts 2 + 3 + 1000 = 1005 bytes; the slice's offset of 10 adds nothing. Its
  // file pointer may be null because only the length is read. The span points into this array and
  // does not copy it.
  static constexpr unsigned char kAsset[] = {1, 2, 3};
  const std::string start = "Date: Tue, 15 Dec 2026 12:00:00 GMT\r\nContent-Type: text/plain\r\n";
  // An empty 404 still sends "Content-Length: 0" and sets sendBody, so the client knows where the
  // response ends. The 304 row carries a body on purpose, to show that it is neither counted nor
  // sent.
  const FramingCase cases[] = {
      {"1.1 keep-alive", withBody(Status::ok, {std::string("hello")}), 11, true, false,
       "HTTP/1.1 200 OK\r\n" + start + "Content-Length: 5\r\n\r\n", true},
      {"1.1 close", withBody(Status::ok, {std::string("hello")}), 11, false, false,
       "HTTP/1.1 200 OK\r\n" + start + "Content-Length: 5\r\nConnection: close\r\n\r\n", true},
      {"1.0 keep-alive", withBody(Status::ok, {std::string("hello")}), 10, true, false,
       "HTTP/1.0 200 OK\r\n" + start + "Content-Length: 5\r\nConnection: keep-alive\r\n\r\n", true},
      {"1.0 close", withBody(Status::ok, {std::string("hello")}), 10, false, false,
       "HTTP/1.0 200 OK\r\n" + start + "Content-Length: 5\r\n\r\n", true},
      // HEAD: the length of the full response, no body.
      {"HEAD", withBody(Status::ok, {std::string("hello")}), 11, true, true,
       "HTTP/1.1 200 OK\r\n" + start + "Content-Length: 5\r\n\r\n", false},
      // The length counts every kind of piece, file slices by their length.
      {"mixed pieces",
       withBody(Status::partial_content,
                {std::string("ab"), std::span<const unsigned char>(kAsset), FileSlice{nullptr, 10, 1000}}),
       11, true, true, "HTTP/1.1 206 Partial Content\r\n" + start + "Content-Length: 1005\r\n\r\n", false},
      {"empty body", withBody(Status::not_found, {}), 11, true, false,
       "HTTP/1.1 404 Not Found\r\n" + start + "Content-Length: 0\r\n\r\n", true},
      // No body and no Content-Length where the status forbids one.
      {"204", withBody(Status::no_content, {}), 11, true, false,
       "HTTP/1.1 204 No Content\r\n" + start + "\r\n", false},
      {"304 to HEAD", withBody(Status::not_modified, {std::string("x")}), 11, false, true,
       "HTTP/1.1 304 Not Modified\r\n" + start + "Connection: close\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResponseFraming f = frameResponse(c.res, c.version, c.keepAlive, c.headRequest);
    EXPECT_EQ(f.head, c.head);
    EXPECT_EQ(f.sendBody, c.sendBody);
  }
}

TEST(SerializeHead, AddsTheDateOnlyWhenTheHandlerSetNone) {
  Response res;
  const std::string head = serializeHead(res, 11, true, true);
  // The date is the current time, so only its form can be matched. An untouched Response has
  // status 200 and an empty body, hence the length of 0.
  EXPECT_TRUE(std::regex_match(
      head, std::regex("HTTP/1\\.1 200 OK\r\nDate: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} "
                       "\\d{2}:\\d{2}:\\d{2} GMT\r\nContent-Length: 0\r\n\r\n")))
      << head;
  // A date already present is kept whatever it says, even "x". The last argument, now false,
  // leaves out Content-Length.
  res.headers.set(Field::date, "x");
  EXPECT_EQ(serializeHead(res, 11, true, false), "HTTP/1.1 200 OK\r\nDate: x\r\n\r\n");
}

}  // namespace
}  // namespace flitz::http
