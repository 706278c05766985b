// Decoding a settings request body onto a configuration.
//
// The body is read as one JSON value from its start, the way a record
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

#include <memory>
#include <optional>
#include <string_view>

#include "core/config.hpp"

namespace flitz::api {

// Push decoder: feed the body as it arrives, stop feeding once the state is
// no longer needMore. Not thread-safe; one per request.
class SettingsDecoder {
 public:
  enum class State { needMore, complete, failed };

  // `start` is the configuration the members are applied to.
  explicit SettingsDecoder(const core::Config& start);
  ~SettingsDecoder();
  SettingsDecoder(const SettingsDecoder&) = delete;
  SettingsDecoder& operator=(const SettingsDecoder&) = delete;

  // Parses the next piece of the body. Once the state is complete or failed,
  // further pieces are ignored; the bytes after the value are never parsed.
  State put(std::string_view piece);

  // The body has ended (or the read limit was reached): a value that is not
  // complete by now fails.
  State finish();

  State state() const { return state_; }

  // The start configuration with the members applied. Only meaningful when
  // the state is complete.
  const core::Config& config() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  State state_ = State::needMore;
};

// The whole body at once: put(body) then finish(). Empty on failure.
std::optional<core::Config> decodeSettings(std::string_view body, const core::Config& start);

}  // namespace flitz::api
