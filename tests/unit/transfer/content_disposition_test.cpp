// The Content-Disposition of a download: the quoted name, its RFC 8187
// twin, and which code points count as printable.
#include "transfer/content_disposition.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace flitz::transfer {
namespace {

using namespace std::string_literals;

TEST(ContentDisposition, QuotesLikeAnEscapedStringLiteral) {
  const std::pair<std::string, std::string> cases[] = {
      {"Über uns.pdf", "\"Über uns.pdf\""},
      {"plain.txt", "\"plain.txt\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"nul\x00" "esc\x1b" "del\x7f"s, "\"nul\\x00esc\\x1bdel\\x7f\""},
      {"c1\u0085", "\"c1\\u0085\""},                    // C1 control
      {"nb\u00a0sp", "\"nb\\u00a0sp\""},                // no-break space
      {"10.00\u202fPM.png", "\"10.00\\u202fPM.png\""},  // narrow no-break space
      {"zw\u200bsp", "\"zw\\u200bsp\""},                // format character
      {"ls\u2028", "\"ls\\u2028\""},                    // line separator
      {"pua\ue000", "\"pua\\ue000\""},                  // private use
      {"plane15\U000F0000", "\"plane15\\U000f0000\""},
      {"soft\u00adhyphen", "\"soft\\u00adhyphen\""},
      {"emoji\U0001F600", "\"emoji\U0001F600\""},       // symbols stay
      {"東京 ß é", "\"東京 ß é\""},
      {"repl\uFFFD", "\"repl\uFFFD\""},
      {"bad\xff\xc3", "\"bad\\xff\\xc3\""},            // invalid UTF-8, byte by byte
      {"", "\"\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quoteName(in), want) << in;
}

// RFC 8187 attr-char: ALPHA / DIGIT / "!" / "#" / "$" / "&" / "+" / "-" /
// "." / "^" / "_" / "`" / "|" / "~"; everything else is percent-encoded.
TEST(ContentDisposition, FilenameStarKeepsOnlyAttrChars) {
  const std::pair<std::string, std::string> cases[] = {
      {"Über uns.pdf", "%C3%9Cber%20uns.pdf"},
      {"Foto_2024-01-02.jpg", "Foto_2024-01-02.jpg"},  // plain names as before
      {"AZaz09!#$&+-.^_`|~", "AZaz09!#$&+-.^_`|~"},
      {"a:b=c@d", "a%3Ab%3Dc%40d"},  // once left as they were
      {",;/?%\"'()*<>[]{}\\", "%2C%3B%2F%3F%25%22%27%28%29%2A%3C%3E%5B%5D%7B%7D%5C"},
      {"\n\x7f\xff"s, "%0A%7F%FF"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeAttrValue(in), want) << in;
}

TEST(ContentDisposition, WholeHeaderForAnUmlautName) {
  EXPECT_EQ(attachmentDisposition("Über uns.pdf"),
            "attachment; filename=\"Über uns.pdf\"; filename*=UTF-8''%C3%9Cber%20uns.pdf");
}

TEST(ContentDisposition, PrintableTableBoundaries) {
  const std::pair<char32_t, bool> cases[] = {
      {0x1F, false}, {0x20, true},   {0x7E, true},    {0x7F, false},  {0x9F, false},
      {0xA0, false}, {0xA1, true},   {0xAD, false},   {0x3000, false}, {0x4E00, true},
      {0xFFFD, true}, {0xFFFF, false}, {0x1F600, true}, {0x10FFFF, false},
  };
  for (auto [c, want] : cases) EXPECT_EQ(isPrintableCodePoint(c), want) << std::hex << static_cast<std::uint32_t>(c);
}

}  // namespace
}  // namespace flitz::transfer
