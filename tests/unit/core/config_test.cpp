/*
 * Checks the rules for device names, the decoding of configuration JSON and its encoding. Decoding
 * cases pass through one helper that picks either decodeConfigJson or ConfigDecoder, so both entry
 * points share a table and differ only in what may follow the first value. Encoding is pinned byte
 * for byte and then read back through the decoder.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/config.hpp"
#include "core/config_decoder.hpp"

using namespace flitz::core;

namespace {
// The start values the decoder falls back on: a case that omits a member, or sets it to null,
// expects the value from here.
Config base() { return Config{"/default", true, "Default", true}; }

// The configuration file must hold one value and nothing else; a request
// body is read only up to the end of its first value.
enum class Form { file, stream };

// The form decides the fate of trailing text: "{} {}" is refused as a file, but as a stream it
// yields the start values, because reading ends at the first closing brace.
std::optional<Config> decode(const std::string& text, const Config& start, Form form) {
  if (form == Form::file) return decodeConfigJson(text, start);
  ConfigDecoder decoder(start);
  decoder.put(text);
  if (decoder.finish() != ConfigDecoder::State::complete) return std::nullopt;
  return decoder.config();
}
}  // namespace

TEST(ValidGeraetename, TrimsAndChecksLengthAndControls) {
  const std::string ae = "\xC3\xA4";  // ä, two bytes
  std::string forty, fortyOne;
  // Forty two-byte letters make 80 bytes and still pass, while one letter more fails, so the limit
  // counts characters and not bytes. The case with blanks around the forty shows that trimming
  // comes before counting.
  for (int i = 0; i < 40; ++i) forty += ae;
  fortyOne = forty + ae;
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"Küche", "Küche"},
      {"  Büro  ", "Büro"},
      {"\t\n Büro \r\v\f", "Büro"},
      {"\xC2\x85" "Box\xC2\xA0", "Box"},                  // U+0085, U+00A0 at the ends
      {"\xE2\x80\xA8" "Box\xE2\x80\xA9", "Box"},          // line/paragraph separators
      {"\xE3\x80\x80" "Box\xE2\x80\x8A", "Box"},          // ideographic space, hair space
      {"  " + forty + "  ", forty},
      {fortyOne, std::nullopt},
      {"a\tb", std::nullopt},
      {"a\xC2\x85" "b", std::nullopt},                    // U+0085 inside is a control
      {"a\x7F" "b", std::nullopt},
      {"a\xC2\x9F" "b", std::nullopt},
      {"a\xC2\xA0" "b", "a\xC2\xA0" "b"},                 // NBSP inside is fine
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"a/b \"c\" <d>", "a/b \"c\" <d>"},
      {"bad\xFF", "bad\xFF"},                              // invalid byte: no control
  };
  // An empty optional stands for a refused name, so this one comparison covers both the verdict
  // and the trimmed text.
  for (const auto& c : cases) EXPECT_EQ(validGeraetename(c.in), c.want) << "input: " << c.in;
}

// Keys match without regard to letter case and the later one wins: "Zielordner" with /a followed
// by "ZIELORDNER" with /b ends as /b.
TEST(DecodeConfig, RecordDecoderRules) {
  struct Case {
    std::string json;
    Form form;
    std::optional<Config> want;
  } cases[] = {
      {R"({"ton": false})", Form::file, Config{"/default", false, "Default", true}},
      {R"({})", Form::file, base()},
      {R"(null)", Form::file, base()},
      {" \n{\"ton\":false}\n ", Form::file, Config{"/default", false, "Default", true}},
      {R"({"ton": "no"})", Form::file, std::nullopt},
      {R"({"zielordner": "/x", "ton": 1})", Form::file, std::nullopt},
      {R"({"geraetename": {"a": 1}})", Form::file, std::nullopt},
      {R"({"geraetename": ["a"]})", Form::file, std::nullopt},
      {R"([])", Form::file, std::nullopt},
      {R"("text")", Form::file, std::nullopt},
      {R"(true)", Form::file, std::nullopt},
      {R"(12)", Form::file, std::nullopt},
      {"", Form::file, std::nullopt},
      {"\xEF\xBB\xBF{}", Form::file, std::nullopt},
      {R"({} {})", Form::file, std::nullopt},
      {R"({} {})", Form::stream, base()},
      {R"({"ton":false} garbage)", Form::stream, Config{"/default", false, "Default", true}},
      {R"({"ton":false)", Form::stream, std::nullopt},
      {R"({"Zielordner": "/a", "ZIELORDNER": "/b"})", Form::file, Config{"/b", true, "Default", true}},
      {R"({"zielordner": "/a", "ZielOrdner": "/b"})", Form::file, Config{"/b", true, "Default", true}},
      {R"({"GERAETENAME": "Laut"})", Form::file, Config{"/default", true, "Laut", true}},
      {R"({"ton": null, "zielordner": null})", Form::file, base()},
      {R"({"other": [1, {"x": null}], "ton": false})", Form::file, Config{"/default", false, "Default", true}},
      {R"({"autoſtart": false})", Form::file, Config{"/default", true, "Default", false}},
      {"{\"geraetename\": \"a\xFF" "b\"}", Form::file, Config{"/default", true, "a\xEF\xBF\xBD" "b", true}},
  };
  for (const auto& c : cases) {
    auto got = decode(c.json, base(), c.form);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << "input: " << c.json;
    // Both sides are read only if both hold a value; a mismatch has already been reported above
    // and must not lead to reading an empty optional.
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << "input: " << c.json;
    }
  }
}

TEST(EncodeConfig, ExactLayout) {
  Config cfg{"/home/u/<Downloads>&", true, "Küche \"1\"", false};
  EXPECT_EQ(encodeConfig(cfg),
            "{\n"
            "  \"zielordner\": \"/home/u/\\u003cDownloads\\u003e\\u0026\",\n"
            "  \"ton\": true,\n"
            "  \"geraetename\": \"Küche \\\"1\\\"\",\n"
            "  \"autostart\": false\n"
            "}");
}

TEST(EncodeConfig, RoundTripsThroughTheDecoder) {
  // Folder, Ton and name differ from base(), so losing one of them on the way would bring back the
  // start value and fail the comparison.
  Config cfg{"/a b/\xE2\x80\xA8", false, "Tab\there", true};
  auto back = decodeConfigJson(encodeConfig(cfg), base());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, cfg);
}
