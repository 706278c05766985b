#include "texts/text_body.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include "core/text.hpp"

namespace flitz::texts {

namespace {

namespace json = boost::json;
using json::error_code;
using json::string_view;

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "texts"; }
  std::string message(int ev) const override {
    switch (static_cast<TextError>(ev)) {
      case TextError::malformed: return "Ungültige Anfrage: erwartet wird {\"text\": \"…\"} in UTF-8";
      case TextError::notUtf8: return "Der Text ist kein gültiges UTF-8";
      case TextError::empty: return "Der Text ist leer";
      case TextError::tooLarge: return "Der Text ist zu lang (höchstens 64 KiB)";
      case TextError::tooMany: return "Zu viele Texte – bitte eine Minute warten";
      case TextError::unknownId: return "Diesen Text gibt es nicht";
    }
    return "Unbekannter Fehler";
  }
};

// Keeps the "text" member of the top-level object and nothing else; every
// string is capped by the parser itself (max_string_size), so a long value
// in another member fails the same way instead of being skipped unread.
struct Handler {
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = kTextMax;
  static constexpr std::size_t max_key_size = 256;

  int depth = 0;
  bool topIsObject = false;
  bool keyIsText = false;  // the member being read is the top-level "text"
  std::string key;
  std::string text;
  std::string partial;  // the "text" string while it arrives
  bool haveText = false;

  // A value at depth 1 ends the member; whether it was "text" decides.
  void memberValue(bool isString) {
    if (depth == 1 && keyIsText) {
      haveText = isString;
      if (isString) text = std::move(partial);
    }
    partial.clear();
  }
  bool scalar(error_code&) {
    memberValue(false);
    return true;
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) {
    memberValue(false);
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    --depth;
    return true;
  }
  bool on_object_begin(error_code&) {
    if (depth == 0) topIsObject = true;
    if (depth > 0) memberValue(false);
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth;
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    if (depth == 1 && keyIsText) partial.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t n, error_code& ec) {
    on_string_part(s, n, ec);
    memberValue(true);
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    if (depth == 1) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t n, error_code& ec) {
    on_key_part(s, n, ec);
    if (depth == 1) {
      keyIsText = key == "text";
      key.clear();
    }
    return true;
  }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, string_view, error_code& ec) { return scalar(ec); }
  bool on_uint64(std::uint64_t, string_view, error_code& ec) { return scalar(ec); }
  bool on_double(double, string_view, error_code& ec) { return scalar(ec); }
  bool on_bool(bool, error_code& ec) { return scalar(ec); }
  bool on_null(error_code& ec) { return scalar(ec); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

// Whether s[i..] is the start of a UTF-8 sequence that the next piece may
// complete: a lead byte with fewer continuation bytes than it announces.
bool incompleteTail(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (s.size() - i >= need) return false;
  for (std::size_t k = i + 1; k < s.size(); ++k) {
    if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) return false;
  }
  return need > 1;
}

}  // namespace

const std::error_category& textCategory() {
  static const Category category;
  return category;
}

std::error_code make_error_code(TextError e) { return {static_cast<int>(e), textCategory()}; }

struct TextBodyDecoder::Impl {
  Impl() : parser(json::parse_options{}) {}
  json::basic_parser<Handler> parser;
  std::string carry;  // an unfinished UTF-8 sequence at the end of the last piece
};

TextBodyDecoder::TextBodyDecoder() : impl_(std::make_unique<Impl>()) {}
TextBodyDecoder::~TextBodyDecoder() = default;

const std::string& TextBodyDecoder::text() const { return impl_->parser.handler().text; }

TextBodyDecoder::State TextBodyDecoder::put(std::string_view piece) {
  if (state_ != State::needMore) return state_;
  // The parser checks UTF-8 as well, but answers every fault as a syntax
  // error; a separate pass lets a bad byte be named as such.
  std::string joined = std::move(impl_->carry) + std::string(piece);
  impl_->carry.clear();
  std::size_t i = 0;
  while (i < joined.size()) {
    const std::size_t at = i;
    if (core::nextCodePoint(joined, i) != core::kBadUtf8) continue;
    if (!incompleteTail(joined, at)) {
      error_ = TextError::notUtf8;
      return state_ = State::failed;
    }
    impl_->carry = joined.substr(at);
    joined.resize(at);
    break;
  }
  error_code ec;
  impl_->parser.write_some(true, joined.data(), joined.size(), ec);
  if (ec) {
    error_ = ec == json::error::string_too_large ? TextError::tooLarge
             : (ec == json::error::illegal_leading_surrogate || ec == json::error::illegal_trailing_surrogate ||
                ec == json::error::expected_utf16_escape)
                 ? TextError::notUtf8
                 : TextError::malformed;
    return state_ = State::failed;
  }
  if (impl_->parser.done()) return finish();
  return state_;
}

TextBodyDecoder::State TextBodyDecoder::finish() {
  if (state_ != State::needMore) return state_;
  const Handler& h = impl_->parser.handler();
  if (!impl_->parser.done() || !h.topIsObject || !h.haveText) {
    error_ = TextError::malformed;
    return state_ = State::failed;
  }
  if (core::trimUnicodeSpace(h.text).empty()) {
    error_ = TextError::empty;
    return state_ = State::failed;
  }
  return state_ = State::complete;
}

}  // namespace flitz::texts
