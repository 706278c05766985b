#include "mime/media_type.hpp"

#include <cstring>

#include "core/ascii.hpp"

namespace flitz::mime {

using core::hexValue;

namespace {

bool isTSpecial(char c) { return c != '\0' && std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr; }

bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trimLeft(s);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Splits the leading token off s.
std::string_view consumeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

bool validType(std::string_view t) {
  std::string_view rest = t;
  if (consumeToken(rest).empty()) return false;
  if (rest.empty()) return true;
  if (rest.front() != '/') return false;
  rest.remove_prefix(1);
  if (consumeToken(rest).empty()) return false;
  return rest.empty();
}

// A token or a quoted-string (RFC 2045 5.1). Inside quotes a backslash
// escapes only a tspecial: old browsers send Windows paths with bare
// backslashes ("C:\dev\foo.txt") and those must survive as written.
std::optional<std::string> consumeValue(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    std::string_view tok = consumeToken(s);
    if (tok.empty()) return std::nullopt;
    return std::string(tok);
  }
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) {
      out.push_back(s[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

std::optional<std::string> percentUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]);
    const int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<std::string> decodeRfc2231(std::string_view v) {
  const auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const std::string charset = core::asciiLowered(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return percentUnescape(v.substr(q2 + 1));
}

namespace {

using Params = std::map<std::string, std::string>;

// RFC 2231 3 and 4: "name*" alone, or numbered pieces "name*0", "name*1*"
// … where only the first encoded piece carries the charset. `extended`
// holds each base name's pieces; the decoded values go into `params`.
void joinExtended(std::map<std::string, Params>& extended, Params& params) {
  for (auto& [base, pieces] : extended) {
    if (auto it = pieces.find(base + "*"); it != pieces.end()) {
      if (auto dec = decodeRfc2231(it->second)) params[base] = std::move(*dec);
      continue;
    }
    std::string joined;
    bool any = false;
    for (int n = 0;; ++n) {
      const std::string plain = base + "*" + std::to_string(n);
      if (auto it = pieces.find(plain); it != pieces.end()) {
        any = true;
        joined += it->second;
        continue;
      }
      auto enc = pieces.find(plain + "*");
      if (enc == pieces.end()) break;
      any = true;
      auto dec = n == 0 ? decodeRfc2231(enc->second) : percentUnescape(enc->second);
      if (dec) joined += *dec;
    }
    if (any) params[base] = std::move(joined);
  }
}

}  // namespace

std::optional<MediaType> parseMediaType(std::string_view header) {
  const auto semi = header.find(';');
  MediaType mt;
  mt.value = core::asciiLowered(trim(header.substr(0, semi)));
  if (!validType(mt.value)) return std::nullopt;

  // Extended parameters are collected per base name and decoded at the end,
  // so their order in the header does not matter.
  std::map<std::string, std::map<std::string, std::string>> extended;
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : header.substr(semi);
  while (true) {
    rest = trimLeft(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return std::nullopt;
    std::string_view p = trimLeft(rest.substr(1));
    if (p.empty()) break;  // trailing ";"
    const std::string key = core::asciiLowered(consumeToken(p));
    if (key.empty()) return std::nullopt;
    p = trimLeft(p);
    if (p.empty() || p.front() != '=') return std::nullopt;
    p = trimLeft(p.substr(1));
    auto value = consumeValue(p);
    if (!value) return std::nullopt;
    rest = p;

    auto* target = &mt.params;
    if (const auto star = key.find('*'); star != std::string::npos) {
      // RFC 2231 7: the attribute before the '*' has at least one character.
      if (star == 0) return std::nullopt;
      target = &extended[key.substr(0, star)];
    }
    if (auto it = target->find(key); it != target->end() && it->second != *value) return std::nullopt;
    (*target)[key] = std::move(*value);
  }

  joinExtended(extended, mt.params);
  return mt;
}

}  // namespace flitz::mime
