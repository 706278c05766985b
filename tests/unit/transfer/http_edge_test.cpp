/*
 * Checks the two conversions the HTTP side relies on: file entries into a JSON array, and a failed
 * upload's error code into a status with a one-line German body. Both compare complete strings, so
 * field order, escaping and the final newline are fixed here too.
 */
#include "transfer/http_edge.hpp"

#include <gtest/gtest.h>

#include "support/run_handler.hpp"

namespace flitz::transfer {
namespace {

using namespace std::chrono;
using namespace test;

TEST(EntriesJson, ArrayOfObjectsInFieldOrder) {
  EXPECT_EQ(entriesJson({}), "[]\n");
  std::vector<fileEntry> list = {
      {"a<b>.txt", 12, sys_days{2025y / March / 4} + 1s},
      {"\xC3\xBC", -1, Nanotime{}},
  };
  EXPECT_EQ(entriesJson(list),
            "[{\"name\":\"a\\u003cb\\u003e.txt\",\"size\":12,\"modified\":\"2025-03-04T00:00:01Z\"},"
            "{\"name\":\"\xC3\xBC\",\"size\":-1,\"modified\":\"1970-01-01T00:00:00Z\"}]\n");
}

TEST(StoreError, EachErrorHasOneStatusAndGermanText) {
  struct Case {
    std::error_code error;
    const char* text;
    http::Status status;
  } cases[] = {
      {StoreError::speicherfehler, "Speicherfehler", http::Status::internal_server_error},
      {StoreError::keinMultipart, "kein Multipart", http::Status::bad_request},
      {StoreError::lesefehler, "Lesefehler", http::Status::bad_request},
      {StoreError::schreibfehler, "Schreibfehler", http::Status::internal_server_error},
      {StoreError::zuVieleDateien, "Zu viele Dateien auf einmal: höchstens 10000 pro Übertragung.",
       http::Status::payload_too_large},
      {StoreError::speicherVoll, "Zu wenig freier Speicherplatz auf dem Computer.",
       http::Status::insufficient_storage},
      // Not a store error: never a 400 that blames the client.
      {std::make_error_code(std::errc::io_error), "Speicherfehler", http::Status::internal_server_error},
  };
  for (const auto& c : cases) {
    // The io_error case skips this check, as its message belongs to another category; its reply
    // must still read "Speicherfehler".
    if (c.error.category() == storeCategory()) {
      EXPECT_EQ(c.error.message(), c.text);
    }
    const http::Response r = uploadErrorReply(c.error);
    EXPECT_EQ(r.status, c.status) << c.text;
    EXPECT_EQ(bodyText(r), std::string(c.text) + "\n");
  }
}

}  // namespace
}  // namespace flitz::transfer
