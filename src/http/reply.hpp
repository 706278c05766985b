// The reply forms every handler shares.
#pragma once

#include <string>
#include <string_view>

#include "http/message.hpp"

namespace flitz::http {

// Plain-text error reply: drops any Content-Length, sets Content-Type
// "text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff", the
// status, and the text plus one line feed as body. Headers the handler set
// before (other than Content-Type) stay.
void plainError(Response& res, Status status, std::string_view text);
Response plainError(Status status, std::string_view text);

// 200 (or the status given) with a plain-text body, no line feed added.
Response textReply(std::string body, Status status = Status::ok);

// Content-Type "application/json"; the body is the encoded value followed by
// one line feed (JsonWriter::finish adds it).
void writeJSON(Response& res, std::string encodedWithNewline);
Response writeJSON(std::string encodedWithNewline);
// The same over bytes many replies share (never null).
Response writeJSON(SharedBytes encodedWithNewline);

// {"error":msg} with the status.
Response jsonError(Status status, std::string_view msg);

}  // namespace flitz::http
