// Serving one file from disk: type, validators, conditional requests and
// byte ranges, with the body sent straight from the open file.
//
// The response body is made of FileSlice pieces over one shared descriptor
// (and string pieces for multipart/byteranges part headers), so the server
// can hand it to sendfile(2) and a file unlinked mid-transfer is still sent
// whole. Only the first 512 bytes are ever read into memory, and only when
// the name's extension has no known media type (content sniffing).
//
// There are no entity tags; the only validator is Last-Modified, compared
// in whole seconds because HTTP dates carry no fraction.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace flitz::http {

enum class Precondition {
  proceed,      // serve the representation (ranges allowed if honourRange)
  notModified,  // 304
  failed,       // 412
};

struct ConditionalVerdict {
  Precondition verdict = Precondition::proceed;
  bool honourRange = true;  // false when If-Range does not match
};

// RFC 9110 section 13.2.2, in its order:
//   1. If-Match: passes only for "*" (we have no entity tags); else 412.
//   2. If-Unmodified-Since (only without If-Match): 412 when the file is
//      newer than the date.
//   3. If-None-Match: "*" gives 304 for GET/HEAD (412 for other methods); a
//      list of tags never matches, and then If-Modified-Since is skipped.
//   4. If-Modified-Since (GET/HEAD, only without If-None-Match): 304 when the
//      file is not newer than the date.
//   5. If-Range (with a Range header): honoured only when it is a date equal
//      to the file's time; an entity tag never matches.
// `modified` is the file's time cut to whole seconds, or nothing when the
// file carries the zero/epoch time; date conditions are then skipped and
// If-Range never matches. Dates that do not parse are ignored.
ConditionalVerdict evaluateConditions(std::string_view method, const Fields& headers,
                                      std::optional<std::chrono::sys_seconds> modified);

// A random multipart boundary (32 hex digits).
std::string makeBoundary();

// Answers a GET or HEAD request with the regular file at `path`. `res`
// carries headers that the caller wants on every answer (such as
// Content-Disposition); they are kept, error replies included. A
// Content-Type already in `res` is used instead of the derived one.
//
// 200 with the whole file; 206 for one range (Content-Range) or several
// (multipart/byteranges); 304 / 412 for conditions; 416 "invalid range" for
// a Range header that does not parse and 416 "invalid range: failed to
// overlap" with "Content-Range: bytes */size" when nothing overlaps (an empty
// file ignores the range instead). More than kMaxRanges ranges, or ranges
// that add up to more than the file, are ignored and the whole file is sent
// (servedAsRanges, range.hpp): they only multiply the work for us.
// Opening failures: 404 "404 page not found" for a missing file (and for
// anything that is not a regular file, which cannot be sent from disk),
// 403 "403 Forbidden" when it may not be read, 500 "500 Internal Server
// Error" for other errors. Headers: Last-Modified (not for the zero/epoch
// time), Content-Type, Accept-Ranges "bytes"; Content-Length is the
// server's, from the body.
//
// The file is opened non-blocking so that a FIFO placed where a file was
// expected cannot stall the calling thread.
Response serveFile(const Request& req, const std::string& path, Response res = {});

}  // namespace flitz::http
