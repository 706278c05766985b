// Decoding JSON onto a configuration: the one decoder behind both the
// configuration file and the settings API.
//
// The input is read as one JSON value from its start, the way a record
// decoder reads a stream:
// - white space may lead; whatever follows the first complete value is not
//   looked at (a client may send a second object, or the body may go on past
//   the read limit);
// - the value must be an object or null; null changes nothing;
// - a top-level member sets the field whose JSON key ("zielordner", "ton",
//   "geraetename", "autostart") equals its key exactly or, failing that,
//   under ASCII case folding; members with other keys are skipped whatever
//   their value; the last occurrence wins; a null member leaves its field;
// - "zielordner" and "geraetename" need strings, "ton" and "autostart"
//   true or false; anything else there (numbers, arrays, objects) is a
//   failure, even next to valid members;
// - an empty body, malformed JSON and a value cut off before its end are
//   failures.
// Bytes that are not valid UTF-8 inside strings become U+FFFD, as the
// configuration file's reader does. Nothing is checked beyond types; the
// values' own rules live in settings_rules.hpp.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "core/config_value.hpp"

namespace flitz::core {

// Push decoder: feed the body as it arrives, stop feeding once the state is
// no longer needMore. Not thread-safe; one per request.
class ConfigDecoder {
 public:
  enum class State { needMore, complete, failed };

  // `start` is the configuration the members are applied to.
  explicit ConfigDecoder(const Config& start);
  ~ConfigDecoder();
  ConfigDecoder(const ConfigDecoder&) = delete;
  ConfigDecoder& operator=(const ConfigDecoder&) = delete;

  // Parses the next piece of the body. Once the state is complete or failed,
  // further pieces are ignored; the bytes after the value are never parsed.
  State put(std::string_view piece);

  // The body has ended (or the read limit was reached): a value that is not
  // complete by now fails.
  State finish();

  State state() const { return state_; }

  // Bytes of the input the parser has taken so far; once complete, what
  // follows the value starts here.
  std::size_t consumed() const { return consumed_; }

  // The start configuration with the members applied. Only meaningful when
  // the state is complete.
  const Config& config() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  State state_ = State::needMore;
  std::size_t consumed_ = 0;
};


}  // namespace flitz::core
