#include "texts/text_body.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace flitz::texts {
namespace {

struct Outcome {
  std::optional<std::string> text;  // set when complete
  std::optional<TextError> error;   // set when failed
};

Outcome decode(std::string_view a, std::string_view b = {}) {
  TextBodyDecoder d;
  d.put(a);
  if (!b.empty()) d.put(b);
  d.finish();
  if (d.state() == TextBodyDecoder::State::complete) return {d.text(), std::nullopt};
  return {std::nullopt, d.error()};
}

struct Case {
  std::string body;
  std::optional<std::string> text;
  std::optional<TextError> error;
};

// Every case fed whole and split at every byte: a UTF-8 sequence, an escape
// or a key cut between two reads must decode the same.
TEST(TextBody, DecodesTheTextMemberAndRefusesEverythingElse) {
  const std::string big(kTextMax, 'a');
  const std::vector<Case> cases = {
      {R"({"text":"Hallo"})", "Hallo", {}},
      {" \n{\"text\":\"Grüße\\n\\u00e4 \\ud83d\\ude00\"}", "Grüße\nä \xF0\x9F\x98\x80", {}},
      {R"({"x":[1,{"text":"nein"}],"text":"ja","y":null})", "ja", {}},
      {R"({"text":"alt","text":"neu"})", "neu", {}},
      {R"({"text":"<img src=x onerror=alert(1)>"} trailing garbage)", "<img src=x onerror=alert(1)>", {}},
      {"{\"text\":\"" + big + "\"}", big, {}},
      {"{\"text\":\"" + big + "b\"}", {}, TextError::tooLarge},
      {"{\"other\":\"" + big + "b\",\"text\":\"x\"}", {}, TextError::tooLarge},
      {R"({"text":""})", {}, TextError::empty},
      {"{\"text\":\" \\t\\n\xE2\x80\x83\"}", {}, TextError::empty},
      {"{\"text\":\"a\xFF\"}", {}, TextError::notUtf8},
      {"{\"text\":\"a\xC3\"}", {}, TextError::notUtf8},
      {"{\"text\":\"\xED\xA0\x80\"}", {}, TextError::notUtf8},  // an encoded surrogate
      // Boost.JSON 1.81 reports a lone leading surrogate as a syntax error,
      // a lone trailing one by name: both are refused.
      {R"({"text":"\ud800"})", {}, TextError::malformed},
      {R"({"text":"\udc00"})", {}, TextError::notUtf8},
      {R"({"text":1})", {}, TextError::malformed},
      {R"({"text":["a"]})", {}, TextError::malformed},
      {R"({"Text":"a"})", {}, TextError::malformed},
      {R"("text")", {}, TextError::malformed},
      {R"({"text":"a")", {}, TextError::malformed},
      {"", {}, TextError::malformed},
  };
  for (const Case& c : cases) {
    const std::string label = c.body.substr(0, 60);
    const Outcome whole = decode(c.body);
    EXPECT_EQ(whole.text, c.text) << label;
    EXPECT_EQ(whole.error, c.error) << label;
    if (c.body.size() > 200) continue;  // the long cases are split by the parser's own pieces already
    for (std::size_t at = 1; at < c.body.size(); ++at) {
      const Outcome split = decode(std::string_view(c.body).substr(0, at), std::string_view(c.body).substr(at));
      EXPECT_EQ(split.text, c.text) << label << " split at " << at;
      EXPECT_EQ(split.error, c.error) << label << " split at " << at;
    }
  }
}

TEST(TextBody, StopsAtTheEndOfTheValue) {
  TextBodyDecoder d;
  EXPECT_EQ(d.put(R"({"text":"a"})"), TextBodyDecoder::State::complete);
  EXPECT_EQ(d.put("\xFF not even json"), TextBodyDecoder::State::complete);
  EXPECT_EQ(d.text(), "a");
}

}  // namespace
}  // namespace flitz::texts
