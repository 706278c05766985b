// The request and response heads as bytes on the wire, without a socket:
// splitting a request target, the checks a parsed head must pass before a
// handler sees it, and the head written in front of a response.
//
// Pure functions of their arguments (the one exception: a response without
// a Date header gets the current time, formatted once per second). Safe to
// call from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>

#include "http/message.hpp"

namespace flitz::http {

// A parsed request line and header block, as the parser hands it over.
using RequestHead = boost::beast::http::request_header<Fields>;

// A request target split into its parts (RFC 9112 3.2). The origin form
// ("/path?query") is cut at the first '?'; the absolute form
// ("http://host:port/path?query") also yields the host, and an empty path
// becomes "/". Every other form (asterisk, authority, relative, garbage)
// is not ok. Path and query stay percent-encoded, exactly as sent.
struct Target {
  std::string path, query, host;
  bool absolute = false;  // host came from the target, not from a header
  bool ok = true;
};

Target splitTarget(std::string_view target);

// Fills req's head fields (method, target, path, query, version, host,
// headers, both ends of the connection) from the parsed head. Returns the
// refusal to send instead of handling the request: a target that does not
// split, or a Host count that RFC 9112 3.2 forbids (an HTTP/1.1 request
// needs exactly one unless its target is absolute; none may have two).
// req is filled either way, so the refusal can be answered in its version.
std::optional<Response> fillRequest(Request& req, const RequestHead& head,
                                    const net::ip::tcp::endpoint& peer,
                                    const net::ip::tcp::endpoint& local);

// An HTTP/1.1 request that asks for "100 Continue" before sending its body.
bool expectsContinue(const RequestHead& head);

// 1xx, 204 and 304 responses carry no body and no Content-Length.
bool bodyForbidden(Status status);

// The status line and header block, ending in the blank line. Adds Date
// when the handler set none, Content-Length (res.bodySize()) when
// hasLength, and the Connection field the version needs to say keepAlive
// (HTTP/1.1 persists unless "close", HTTP/1.0 only with "keep-alive").
std::string serializeHead(const Response& res, unsigned version, bool keepAlive, bool hasLength);

// How a response goes out: its head, then the body only if sendBody. An
// answer to HEAD keeps the Content-Length the full response would have
// had but sends no body; a status that forbids a body sends neither.
struct ResponseFraming {
  std::string head;
  bool sendBody = false;
};

ResponseFraming frameResponse(const Response& res, unsigned version, bool keepAlive, bool headRequest);

}  // namespace flitz::http
