// The JSON writer behind the replies. The configuration file is written
// with the same string escaping (core::appendJsonString) but not through
// this class.
//
// Strings: UTF-8 passes unescaped; <, > and & become \u003c, \u003e, \u0026
// and U+2028/U+2029 become \u2028/\u2029 (so a reply can never be read as
// markup or break a script); " and \ get a backslash; \n \r \t \b \f their
// short forms; other control characters \u00xx in lower-case hex; bytes
// that are not valid UTF-8 become \ufffd.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_string.hpp"

namespace flitz::http {

// Appends s as a quoted JSON string (the rules above).
using core::appendJsonString;

// Compact writer: no blanks between tokens. Commas are placed automatically.
class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);
  JsonWriter& value(std::string_view s);
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(bool b);
  JsonWriter& value(std::int64_t n);
  JsonWriter& value(int n) { return value(static_cast<std::int64_t>(n)); }
  JsonWriter& value(std::nullptr_t);  // null

  const std::string& text() const { return out_; }
  // The text followed by one line feed, as replies send it.
  std::string finish() &&;

 private:
  void separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool afterKey_ = false;
};

}  // namespace flitz::http
