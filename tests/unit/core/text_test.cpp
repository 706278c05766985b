// Names from outside shown to a person: what escapeControls lets through.
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace flitz::core {
namespace {

using namespace std::string_literals;

TEST(EscapeControls, NothingBreaksTheLineOrTurnsTheTextAround) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Über uns.pdf", "Über uns.pdf"},
      {"", ""},
      // The spoof that made "rechnung<RLO>gpj.exe" read "rechnungexe.jpg".
      {"rechnung\u202Egpj.exe", "rechnung\\u202egpj.exe"},
      // Every bidi control, and the marks beside them.
      {"\u202A\u202B\u202C\u202D", "\\u202a\\u202b\\u202c\\u202d"},
      {"\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069"},
      {"\u200E\u200F\u061C", "\\u200e\\u200f\\u061c"},
      // Neighbours that reorder nothing stay.
      {"\u2065\u206A\u2029", "\u2065\u206A\\u2029"},
      {"zw\u200Dj\u200Cnj\u202F", "zw\u200Dj\u200Cnj\u202F"},
      {"عربي.txt", "عربي.txt"},
      // Line breaks and other controls.
      {"a\nb\rc", "a\\x0ab\\x0dc"},
      {"\x1b[2J\x07\t", "\\x1b[2J\\x07\\x09"},
      {"nul\0del\x7f"s, "nul\\x00del\\x7f"},
      {"nel\u0085c1\u009b", "nel\\u0085c1\\u009b"},
      {"ls\u2028ps\u2029", "ls\\u2028ps\\u2029"},
      // Bytes that are no UTF-8, one escape each; what follows is kept.
      {"bad\xff\xc3", "bad\\xff\\xc3"},
      {"\xe2\x80\xaeok", "\\u202eok"},
      {"\xe2\x80ok", "\\xe2\\x80ok"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
      {"nbsp\u00a0 \u202f", "nbsp\u00a0 \u202f"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControls(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace flitz::core
