/*
 * Builds the header value of a download by writing its name twice. quoteName decodes the name and
 * asks isPrintableCodePoint which characters may stay; escapeAttrValue goes byte by byte and
 * decodes nothing. attachmentDisposition joins the two forms.
 */
#include "transfer/content_disposition.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "core/text.hpp"

namespace flitz::transfer {
namespace {

struct CodeRange {
  char32_t lo;
  char32_t hi;
};

// Generated from the Unicode character database by gen_printable_ranges.py.
constexpr CodeRange kPrintable[] = {
#include "transfer/printable_ranges.inc"
};

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Highest digit first; bits beyond the given width are dropped, so the caller must choose one that
// fits. 0x1F with 2 digits gives "1f".
void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kLowerHex[(value >> shift) & 0xF]);
  }
}

}  // namespace

bool isPrintableCodePoint(char32_t c) {
  // Needs kPrintable sorted by lo and free of overlaps: then only the range just before
  // upper_bound's result can hold c. A result of begin() means c lies below every range.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), c,
                             [](char32_t v, const CodeRange& r) { return v < r.lo; });
  return it != std::begin(kPrintable) && c <= std::prev(it)->hi;
}

std::string quoteName(std::string_view name) {
  std::string out = "\"";
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t begin = i;
    const char32_t c = core::nextCodePoint(name, i);
    if (c == core::kBadUtf8) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(name[begin]), 2);
      continue;
    }
    // Quotation mark and backslash are printable, so they must be caught before that test. Each
    // continue moves the for loop on to the next character.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrintableCodePoint(c)) {
      out.append(name.substr(begin, i - begin));
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      appendHex(out, c, 2);
    } else if (c < 0x10000) {
      out += "\\u";
      appendHex(out, c, 4);
    } else {
      out += "\\U";
      appendHex(out, c, 8);
    }
  }
  out.push_back('"');
  return out;
}

std::string escapeAttrValue(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    // Unsigned, since a negative char would index kUpperHex out of bounds. An ü (bytes C3 BC)
    // becomes %C3%BC.
    const auto b = static_cast<unsigned char>(ch);
    const bool alnum = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
    if (alnum || std::string_view("!#$&+-.^_`|~").find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[b >> 4]);
      out.push_back(kUpperHex[b & 0xF]);
    }
  }
  return out;
}

std::string attachmentDisposition(std::string_view name) {
  return "attachment; filename=" + quoteName(name) + "; filename*=UTF-8''" +
         escapeAttrValue(name);
}

}  // namespace flitz::transfer
