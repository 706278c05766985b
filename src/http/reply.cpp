/*
 * Builds the plain-text and JSON replies handlers return. The forms taking a Response replace its
 * body but keep its other headers; most of the others start from a fresh Response and pass it on
 * to them.
 */
#include "http/reply.hpp"

#include "http/json_writer.hpp"

namespace flitz::http {

void plainError(Response& res, Status status, std::string_view text) {
  // A length set for an earlier body would not fit the error text.
  res.headers.erase(Field::content_length);
  res.headers.set(Field::content_type, "text/plain; charset=utf-8");
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.status = status;
  std::string body(text);
  body.push_back('\n');
  res.body.clear();
  res.body.emplace_back(std::move(body));
}

Response plainError(Status status, std::string_view text) {
  Response res;
  plainError(res, status, text);
  return res;
}

Response textReply(std::string body, Status status) {
  Response res;
  res.status = status;
  res.headers.set(Field::content_type, "text/plain; charset=utf-8");
  res.body.emplace_back(std::move(body));
  return res;
}

void writeJSON(Response& res, std::string encodedWithNewline) {
  // The status is left alone, so jsonError sets it beforehand.
  res.headers.set(Field::content_type, "application/json");
  res.body.clear();
  res.body.emplace_back(std::move(encodedWithNewline));
}

Response writeJSON(std::string encodedWithNewline) {
  Response res;
  writeJSON(res, std::move(encodedWithNewline));
  return res;
}

Response writeJSON(SharedBytes encodedWithNewline) {
  Response res;
  res.headers.set(Field::content_type, "application/json");
  res.body.emplace_back(std::move(encodedWithNewline));
  return res;
}

Response jsonError(Status status, std::string_view msg) {
  Response res;
  res.status = status;
  // finish() can only be called on an rvalue, while endObject() returns an lvalue reference, hence
  // the std::move. The temporary writer lives until the full expression ends.
  writeJSON(res, std::move(JsonWriter().beginObject().key("error").value(msg).endObject()).finish());
  return res;
}

}  // namespace flitz::http
