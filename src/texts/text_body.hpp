// The body of "POST /api/texts": one JSON object {"text": "..."}.
//
// A push decoder over Boost.JSON's basic_parser, so the body is never held
// whole: what stays in memory is the text itself (at most kTextMax bytes)
// and the piece being fed. Rules:
// - white space may lead; what follows the first complete value is not
//   looked at;
// - the value must be an object; its member "text" (exact key, last one
//   wins) must be a string; other members are skipped whatever they hold;
// - strings must be valid UTF-8 and escapes valid UTF-16 (a lone surrogate
//   fails); a string longer than kTextMax bytes once decoded, in any member,
//   fails as tooLarge (65,536 bytes are accepted);
// - a text that is empty or only Unicode white space fails as empty;
// - malformed JSON, a value cut off before its end, or no "text" member
//   fails as malformed.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace flitz::texts {

inline constexpr std::size_t kTextMax = 64 * 1024;
// The most a text can take as a JSON string (every byte a six-byte escape).
inline constexpr std::size_t kTextMaxEscaped = 6 * kTextMax + 2;

enum class TextError {
  malformed = 1,  // 400
  notUtf8,        // 400
  empty,          // 400
  tooLarge,       // 413
  tooMany,        // 429: the peer's rate is used up
  unknownId,      // 404
};

const std::error_category& textCategory();
std::error_code make_error_code(TextError e);

// Not thread-safe; one per request.
class TextBodyDecoder {
 public:
  enum class State { needMore, complete, failed };

  TextBodyDecoder();
  ~TextBodyDecoder();
  TextBodyDecoder(const TextBodyDecoder&) = delete;
  TextBodyDecoder& operator=(const TextBodyDecoder&) = delete;

  // Parses the next piece. Once complete or failed, pieces are ignored.
  State put(std::string_view piece);
  // The body ended: a value not complete by now fails as malformed; a
  // complete one is checked for the "text" member and emptiness.
  State finish();
  State state() const { return state_; }

  // Why it failed; meaningful only in state failed.
  TextError error() const { return error_; }
  // The decoded text; meaningful only in state complete.
  const std::string& text() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  State state_ = State::needMore;
  TextError error_ = TextError::malformed;
};

}  // namespace flitz::texts

namespace std {
template <>
struct is_error_code_enum<flitz::texts::TextError> : true_type {};
}  // namespace std
