// What a connection reads beyond what a handler takes is bounded by these
// byte counts; past any of them the connection is closed (or, for the
// header block, answered with 431 first). The session (http/server.cpp)
// sizes its read buffer and parser with them, the request body
// (http/socket_body.cpp) its chunk-line and trailer limits.
#pragma once

#include <cstddef>

namespace flitz::http {

// The request line and header block together; beyond it: 431.
constexpr std::size_t kHeaderLimit = 64 * 1024;
// The connection's read buffer: the header block must fit into it. A chunk
// line (size, extensions, CRLF) may be as long.
constexpr std::size_t kReadBufferLimit = kHeaderLimit + 1024;
// Bodies the handler left unread are drained up to this much so the
// connection can be kept; a longer rest closes it instead.
constexpr std::size_t kDrainLimit = 256 * 1024;

}  // namespace flitz::http
