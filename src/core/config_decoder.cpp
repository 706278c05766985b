#include "core/config_decoder.hpp"

#include <cstdint>
#include <string>

#include <boost/json/basic_parser_impl.hpp>

#include "core/json_string.hpp"
#include "core/text.hpp"

namespace flitz::core {
namespace {

namespace json = boost::json;

enum class Member { none, zielordner, ton, geraetename, autostart };

// Letter case folded the way a record decoder folds keys: ASCII letters,
// plus the two non-ASCII letters whose simple case folding is an ASCII one
// (U+017F LATIN SMALL LETTER LONG S -> s, U+212A KELVIN SIGN -> k). The
// configuration file's reader uses the same rule, so a key the file accepts
// is accepted here too.
char32_t foldCase(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
  if (c == 0x17F) return 's';
  if (c == 0x212A) return 'k';
  return c;
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (foldCase(nextCodePoint(a, i)) != foldCase(nextCodePoint(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

// An exact match wins over one without regard to letter case.
Member memberFor(std::string_view key) {
  static constexpr std::pair<std::string_view, Member> kMembers[] = {
      {"zielordner", Member::zielordner},
      {"ton", Member::ton},
      {"geraetename", Member::geraetename},
      {"autostart", Member::autostart},
  };
  for (const auto& [name, member] : kMembers) {
    if (key == name) return member;
  }
  for (const auto& [name, member] : kMembers) {
    if (equalFold(key, name)) return member;
  }
  return Member::none;
}

bool wantsString(Member m) { return m == Member::zielordner || m == Member::geraetename; }
bool wantsBool(Member m) { return m == Member::ton || m == Member::autostart; }

// SAX events of one document. `depth` counts the containers that are open:
// 0 outside everything, 1 inside the top-level object (where members are
// settings), deeper inside a skipped member's value.
struct Events {
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit Events(const Config& start) : cfg(start) {}

  Config cfg;
  std::size_t depth = 0;
  Member pending = Member::none;  // the member whose value comes next
  std::string key;
  std::string text;

  // A scalar or a container begins where a value is expected. Returns false
  // (with ec set) when this kind of value is wrong there.
  bool valueBegins(json::error_code& ec, json::error e) {
    if (depth == 0) {
      ec = json::error::not_object;
      return false;
    }
    if (depth == 1 && pending != Member::none) {
      ec = e;
      return false;
    }
    return true;
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) {
    if (depth != 0 && !valueBegins(ec, json::error::not_string)) return false;
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth;
    pending = Member::none;
    return true;
  }
  bool on_array_begin(json::error_code& ec) {
    if (!valueBegins(ec, json::error::not_string)) return false;
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth;
    pending = Member::none;
    return true;
  }

  bool on_key_part(std::string_view s, std::size_t, json::error_code&) {
    if (depth == 1) key.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, json::error_code&) {
    if (depth == 1) {
      key.append(s);
      pending = memberFor(key);
      key.clear();
    }
    return true;
  }

  bool stringPiece(std::string_view s, json::error_code& ec) {
    if (depth == 0) {
      ec = json::error::not_object;
      return false;
    }
    if (depth == 1 && wantsBool(pending)) {
      ec = json::error::not_bool;
      return false;
    }
    if (depth == 1 && wantsString(pending)) text.append(s);
    return true;
  }
  bool on_string_part(std::string_view s, std::size_t, json::error_code& ec) {
    return stringPiece(s, ec);
  }
  bool on_string(std::string_view s, std::size_t, json::error_code& ec) {
    if (!stringPiece(s, ec)) return false;
    if (depth == 1) {
      if (pending == Member::zielordner) cfg.Zielordner = toValidUtf8(text);
      if (pending == Member::geraetename) cfg.Geraetename = toValidUtf8(text);
      text.clear();
      pending = Member::none;
    }
    return true;
  }

  bool number(json::error_code& ec) {
    if (!valueBegins(ec, wantsBool(pending) ? json::error::not_bool : json::error::not_string)) {
      return false;
    }
    return true;
  }
  bool on_number_part(std::string_view, json::error_code& ec) { return number(ec); }
  bool on_int64(std::int64_t, std::string_view, json::error_code& ec) {
    if (!number(ec)) return false;
    if (depth == 1) pending = Member::none;
    return true;
  }
  bool on_uint64(std::uint64_t, std::string_view, json::error_code& ec) {
    return on_int64(0, {}, ec);
  }
  bool on_double(double, std::string_view, json::error_code& ec) { return on_int64(0, {}, ec); }

  bool on_bool(bool b, json::error_code& ec) {
    if (depth == 0) {
      ec = json::error::not_object;
      return false;
    }
    if (depth == 1) {
      if (wantsString(pending)) {
        ec = json::error::not_string;
        return false;
      }
      if (pending == Member::ton) cfg.Ton = b;
      if (pending == Member::autostart) cfg.Autostart = b;
      pending = Member::none;
    }
    return true;
  }

  // null at the top changes nothing; a null member leaves its field.
  bool on_null(json::error_code&) {
    if (depth == 1) pending = Member::none;
    return true;
  }

  bool on_comment_part(std::string_view, json::error_code&) { return true; }
  bool on_comment(std::string_view, json::error_code&) { return true; }
};

json::parse_options parseOptions() {
  json::parse_options opt;
  // Skipped members may nest deeply; the read limit bounds the parser's
  // stack, so the library's default of 32 levels would only refuse bodies a
  // stream decoder accepts.
  opt.max_depth = 10000;
  // Strings with bad bytes are repaired (toValidUtf8), not refused.
  opt.allow_invalid_utf8 = true;
  return opt;
}

}  // namespace

struct ConfigDecoder::Impl {
  explicit Impl(const Config& start) : parser(parseOptions(), start) {}
  json::basic_parser<Events> parser;
};

ConfigDecoder::ConfigDecoder(const Config& start) : impl_(std::make_unique<Impl>(start)) {}

ConfigDecoder::~ConfigDecoder() = default;

ConfigDecoder::State ConfigDecoder::put(std::string_view piece) {
  if (state_ != State::needMore || piece.empty()) return state_;
  json::error_code ec;
  // more=true: the parser returns as soon as the first value is complete and
  // never looks at what follows it.
  consumed_ += impl_->parser.write_some(true, piece.data(), piece.size(), ec);
  if (ec) {
    state_ = State::failed;
  } else if (impl_->parser.done()) {
    state_ = State::complete;
  }
  return state_;
}

ConfigDecoder::State ConfigDecoder::finish() {
  if (state_ != State::needMore) return state_;
  json::error_code ec;
  // A top-level number or a body of white space only is settled here; both
  // are failures (incomplete or wrong type).
  impl_->parser.write_some(false, nullptr, 0, ec);
  state_ = !ec && impl_->parser.done() ? State::complete : State::failed;
  return state_;
}

const Config& ConfigDecoder::config() const { return impl_->parser.handler().cfg; }

}  // namespace flitz::core
