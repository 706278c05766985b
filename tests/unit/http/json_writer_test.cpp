/*
 * Checks the exact text JsonWriter builds from chained calls, then the two error replies,
 * jsonError and plainError. The writer sets the commas itself, so the tests nest and mix values to
 * see where they fall.
 */
#include <gtest/gtest.h>

#include "http/json_writer.hpp"
#include "http/reply.hpp"

using namespace flitz::http;

TEST(JsonWriter, CompactNestedWithCommas) {
  JsonWriter w;
  w.beginObject().key("a").value(1).key("b").beginArray().value("x").value(true).beginObject().endObject()
      .endArray().key("c").beginArray().endArray().endObject();
  // finish() is called on an rvalue and ends the text with a newline, which text() in the tests
  // below does not show.
  EXPECT_EQ(std::move(w).finish(), "{\"a\":1,\"b\":[\"x\",true,{}],\"c\":[]}\n");
}

TEST(JsonWriter, NegativeAndLargeIntegers) {
  JsonWriter w;
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through floating point
  // would change the last digit.
  w.beginArray().value(std::int64_t{-5}).value(std::int64_t{9007199254740993}).endArray();
  EXPECT_EQ(w.text(), "[-5,9007199254740993]");
}

// An upload of unknown size reports its total as null, among other members.
TEST(JsonWriter, NullIsAValueWithItsComma) {
  JsonWriter w;
  w.beginObject().key("total").value(nullptr).key("files").beginArray().value(nullptr).value(2).endArray()
      .endObject();
  EXPECT_EQ(w.text(), "{\"total\":null,\"files\":[null,2]}");
}

TEST(JsonError, ExactBodyAndHeaders) {
  Response res = jsonError(Status::bad_request, "Zielordner <x> & \"y\"");
  EXPECT_EQ(res.status, Status::bad_request);
  EXPECT_EQ(res.headers[Field::content_type], "application/json");
  ASSERT_EQ(res.body.size(), 1u);
  EXPECT_EQ(std::get<std::string>(res.body[0]),
            "{\"error\":\"Zielordner \\u003cx\\u003e \\u0026 \\\"y\\\"\"}\n");
}

TEST(PlainError, DropsLengthReplacesTypeKeepsOthers) {
  Response res;
  // Headers as a file reply might have set them before it failed; the old length would not fit the
  // error text.
  res.headers.set(Field::content_length, "99");
  res.headers.set(Field::content_type, "image/png");
  res.headers.set(Field::content_disposition, "attachment");
  plainError(res, Status::not_found, "nicht gefunden");
  EXPECT_EQ(res.headers.count(Field::content_length), 0u);
  EXPECT_EQ(res.headers[Field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(res.headers["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(res.headers[Field::content_disposition], "attachment");
  EXPECT_EQ(std::get<std::string>(res.body.at(0)), "nicht gefunden\n");
}
