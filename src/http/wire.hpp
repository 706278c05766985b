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

// A request target split into its parts (RFC 9112 3.2), judged by its shape
// before any URL parser sees it: Boost.URL 1.81 asserts on some targets
// that are no URL at all ("x:?") and takes "http://h:1index.html" for a
// host with a path that lacks its "/".
//   origin form   "/path?query": cut at the first '?', nothing else checked
//                 (the router cleans the path).
//   absolute form "http://host:port/path?query", scheme http or https in
//                 any case: the authority runs to the first '/', '?' or the
//                 end and must be host[:port] with a non-empty host and no
//                 user info (RFC 9110 4.2.1, 4.2.4); path and query may hold
//                 only URI characters and whole %XX escapes, no fragment. An
//                 empty path becomes "/".
//   asterisk form "*" alone: asterisk is set and path stays empty; only
//                 OPTIONS may use it (fillRequest).
// Everything else (authority form, relative references, other schemes,
// garbage) is not ok. Path and query stay percent-encoded, exactly as sent.
struct Target {
  std::string path, query, host;
  bool absolute = false;  // host came from the target, not from a header
  bool asterisk = false;  // the target was "*"
  bool ok = true;
};

Target splitTarget(std::string_view target);

// Whether a request's Transfer-Encoding can be read (RFC 9112 6.1, 6.3),
// taking every Transfer-Encoding field line as one list:
//   none                       nullopt (Content-Length or no body)
//   exactly "chunked"          nullopt (any case)
//   chunked not last, or none  bad_request: the body's end cannot be known
//     of the codings, or twice  ("identity", "xchunked", "chunked, identity")
//   another coding before a    not_implemented: a coding this server does
//     final chunked              not decode ("gzip, chunked")
//   any, in an HTTP/1.0 request bad_request (RFC 9112 6.1: faulty framing)
// Either refusal ends the connection after its answer: the bytes after the
// head cannot be told apart from a next request.
std::optional<Status> codingRefusal(const RequestHead& head);

// Fills req's head fields (method, target, path, query, version, host,
// headers, both ends of the connection) from the parsed head. Returns the
// answer to send instead of handling the request, after which the
// connection closes: 400 for a target that does not split or "*" with
// another method than OPTIONS, or a Host count that RFC 9112 3.2 forbids (an
// HTTP/1.1 request needs exactly one unless its target is absolute; none
// may have two); codingRefusal's 400 or 501; and for "OPTIONS *", which
// asks about the server as a whole (RFC 9110 9.3.7), 200 with no body. req
// is filled either way, so the answer can be given in its version.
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
