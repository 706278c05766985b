/*
 * Builds JSON text by appending to one string, placing the commas itself. first_ is a stack with
 * one flag per open object or array, true until something is written in it. Begin and end calls
 * must pair up, since each end pops the flag its begin pushed.
 */
#include "http/json_writer.hpp"

namespace flitz::http {

void JsonWriter::separate() {
  // key() has already placed any comma, so its value adds none: the second member gives `,"b":`
  // and then 2.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  separate();
  appendJsonString(out_, k);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
  separate();
  appendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::value(bool b) {
  separate();
  out_.append(b ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::value(std::int64_t n) {
  separate();
  out_.append(std::to_string(n));
  return *this;
}

JsonWriter& JsonWriter::value(std::nullptr_t) {
  separate();
  out_.append("null");
  return *this;
}

std::string JsonWriter::finish() && {
  out_.push_back('\n');
  // Moves the text out, so the writer is used up afterwards.
  return std::move(out_);
}

}  // namespace flitz::http
