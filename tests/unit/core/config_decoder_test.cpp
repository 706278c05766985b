/*
 * Feeds JSON bodies to ConfigDecoder and checks the Config or refusal that comes out. One table of
 * bodies runs three ways: whole, cut in two at every offset, and byte by byte. The expected result
 * is the same each time, so a piece border may never change the outcome. The remaining tests feed
 * chosen pieces and check the states that put and finish return: needMore while the value is open,
 * complete once it has ended, failed for good after an error.
 */
#include "core/config_decoder.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace flitz::core {
namespace {


using State = ConfigDecoder::State;

// The fields are Zielordner, Ton, Geraetename and Autostart, in that order. Both switches start as
// true, so a kept switch and one set to true look the same; the cases therefore write false to
// show a change.
const Config kStart{"/start", true, "Alt", true};

// The whole body at once: put, then finish.
std::optional<Config> decodeWhole(std::string_view body) {
  ConfigDecoder decoder(kStart);
  // The state put returns is not looked at here, because finish still reports failed after an
  // earlier failure.
  decoder.put(body);
  if (decoder.finish() != ConfigDecoder::State::complete) return std::nullopt;
  return decoder.config();
}

// Expected values are written as edits of kStart, so a case names only the fields it changes. The
// function pointer takes only lambdas without captures. The calls run while kCases is being
// initialised, which works because kStart is defined above it in the same file and is therefore
// built first.
Config with(void (*edit)(Config&)) {
  Config c = kStart;
  edit(c);
  return c;
}

// The body is a std::string, so size() gives the number of bytes and the split test can walk every
// offset.
struct Case {
  const char* what;
  std::string body;
  std::optional<Config> want;  // empty: refused
};

// Members apply in the order they appear, whatever their letter case: {"TON":false,"ton":true}
// sets Ton to false and then back to true, which equals kStart. Some literals are broken in two,
// as in "a\xFF" "b", because a hex escape takes every hex digit that follows and would swallow the
// b.
const Case kCases[] = {
    // What may stand at the top.
    {"empty object keeps everything", "{}", kStart},
    {"null keeps everything", "null", kStart},
    {"leading white space", " \t\r\n{}", kStart},
    {"empty body", "", std::nullopt},
    {"white space only", " \n ", std::nullopt},
    {"array", "[]", std::nullopt},
    {"array of an object", R"([{"ton":false}])", std::nullopt},
    {"string", R"("ton")", std::nullopt},
    {"number", "1", std::nullopt},
    {"number with exponent", "-1.5e3", std::nullopt},
    {"true", "true", std::nullopt},
    {"false", "false", std::nullopt},

    // Cut off, malformed.
    {"open brace only", "{", std::nullopt},
    {"key without value", R"({"ton":)", std::nullopt},
    {"missing closing brace", R"({"ton":false)", std::nullopt},
    {"cut inside a string", R"({"geraetename":"Ne)", std::nullopt},
    {"cut literal null", "nul", std::nullopt},
    {"trailing comma", R"({"ton":false,})", std::nullopt},
    {"single quotes", "{'ton':false}", std::nullopt},
    {"bad literal", R"({"ton":tru})", std::nullopt},
    {"comment", R"(/* x */ {})", std::nullopt},
    {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt},

    // Members that set fields.
    {"ton false", R"({"ton":false})", with([](Config& c) { c.Ton = false; })},
    {"autostart false", R"({"autostart":false})", with([](Config& c) { c.Autostart = false; })},
    {"all four",
     R"({"zielordner":"/neu","ton":false,"geraetename":"Neu","autostart":false})",
     Config{"/neu", false, "Neu", false}},
    {"strings are taken raw, checks come later",
     R"({"zielordner":"  rel//x/ ","geraetename":"\tA\u00e4\n"})",
     with([](Config& c) { c.Zielordner = "  rel//x/ "; c.Geraetename = "\tA\xC3\xA4\n"; })},
    {"escaped key", R"({"\u0074on":false})", with([](Config& c) { c.Ton = false; })},
    {"invalid UTF-8 becomes U+FFFD", "{\"geraetename\":\"a\xFF" "b\"}",
     with([](Config& c) { c.Geraetename = "a\xEF\xBF\xBD" "b"; })},

    // Letter case of keys.
    {"key in capitals", R"({"GERAETENAME":"Neu"})", with([](Config& c) { c.Geraetename = "Neu"; })},
    {"key capitalised", R"({"Zielordner":"/neu"})", with([](Config& c) { c.Zielordner = "/neu"; })},
    {"mixed case bool", R"({"tOn":false})", with([](Config& c) { c.Ton = false; })},
    {"long s folds to s", "{\"auto\xC5\xBFtart\":false}", with([](Config& c) { c.Autostart = false; })},
    {"key with a blank is another key", R"({"ton ":false})", kStart},
    {"umlaut key is another key", "{\"t\xC3\xB6n\":false}", kStart},

    // Repeats and nulls.
    {"last occurrence wins", R"({"geraetename":"A","geraetename":"B"})",
     with([](Config& c) { c.Geraetename = "B"; })},
    {"last occurrence wins across letter case", R"({"ton":true,"TON":false})",
     with([](Config& c) { c.Ton = false; })},
    {"exact key first, then a folded one later", R"({"TON":false,"ton":true})", kStart},
    {"null member leaves the field", R"({"ton":null,"geraetename":null})", kStart},
    {"null after a value keeps that value", R"({"ton":false,"ton":null})",
     with([](Config& c) { c.Ton = false; })},

    // Wrong types: the whole body is refused, valid members included.
    {"ton as string", R"({"ton":"yes"})", std::nullopt},
    {"wrong type next to valid members", R"({"geraetename":"Neu","ton":"yes","autostart":false})",
     std::nullopt},
    {"ton as number", R"({"ton":0})", std::nullopt},
    {"autostart as string", R"({"autostart":"true"})", std::nullopt},
    {"zielordner as number", R"({"zielordner":1})", std::nullopt},
    {"zielordner as bool", R"({"zielordner":true})", std::nullopt},
    {"geraetename as array", R"({"geraetename":["Neu"]})", std::nullopt},
    {"geraetename as object", R"({"geraetename":{"name":"Neu"}})", std::nullopt},
    {"ton as object", R"({"ton":{}})", std::nullopt},
    {"capitalised key with wrong type", R"({"TON":"no"})", std::nullopt},

    // Other members are skipped whatever they hold.
    {"unknown members of every kind",
     R"({"x":[1,{"ton":"y"}],"y":{"ton":5,"z":{"geraetename":1}},"z":1.5e3,"w":"s","v":null,"u":true})",
     kStart},
    {"settings keys inside a nested object are not settings", R"({"a":{"ton":false}})", kStart},
    {"deep nesting in an unknown member",
     R"({"x":)" + std::string(100, '[') + std::string(100, ']') + R"(,"ton":false})",
     with([](Config& c) { c.Ton = false; })},

    // What follows the first value is not looked at.
    {"second object ignored", R"({"ton":false} {"ton":true})", with([](Config& c) { c.Ton = false; })},
    {"garbage after the object", R"({"ton":false}garbage)", with([](Config& c) { c.Ton = false; })},
    {"garbage right after null", "null[", kStart},
    {"closing bracket after the object", R"({"ton":false}])", with([](Config& c) { c.Ton = false; })},
    {"invalid bytes after the object", "{}\xFF\xFE", kStart},
};

// Comparing text instead of optionals makes a failed check print both sides readably. kStart
// becomes {/start|true|Alt|true}. A field added to Config must be added here too, or the table
// tests will not notice when it differs.
std::string describe(const std::optional<Config>& c) {
  if (!c) return "refused";
  return "{" + c->Zielordner + "|" + (c->Ton ? "true" : "false") + "|" + c->Geraetename + "|" +
         (c->Autostart ? "true" : "false") + "}";
}

// Requires split <= body.size(), since substr throws beyond that. At 0 and at size() one piece is
// empty, so an empty put must leave the result unchanged.
std::optional<Config> decodeInPieces(const std::string& body, std::size_t split) {
  ConfigDecoder d(kStart);
  d.put(std::string_view(body).substr(0, split));
  d.put(std::string_view(body).substr(split));
  if (d.finish() != State::complete) return std::nullopt;
  return d.config();
}

// Stops at the first state other than needMore, as a caller reading a stream can: for {} followed
// by two invalid bytes, the loop ends at the closing brace.
std::optional<Config> decodeBytewise(const std::string& body) {
  ConfigDecoder d(kStart);
  for (char c : body) {
    // The view points at the loop's own copy of the byte, which is gone after this round, so the
    // decoder has to take over what it needs during the call.
    if (d.put(std::string_view(&c, 1)) != State::needMore) break;
  }
  if (d.finish() != State::complete) return std::nullopt;
  return d.config();
}

TEST(ConfigDecoder, WholeBody) {
  for (const auto& c : kCases) {
    EXPECT_EQ(describe(decodeWhole(c.body)), describe(c.want)) << c.what << ": " << c.body;
  }
}

TEST(ConfigDecoder, SplitInTwoAtEveryOffset) {
  for (const auto& c : kCases) {
    // The upper bound is inclusive, so a body of n bytes gives n + 1 splits: "null" is tried at 0,
    // 1, 2, 3 and 4.
    for (std::size_t split = 0; split <= c.body.size(); ++split) {
      EXPECT_EQ(describe(decodeInPieces(c.body, split)), describe(c.want))
          << c.what << ": " << c.body << " split at " << split;
    }
  }
}

TEST(ConfigDecoder, ByteByByte) {
  for (const auto& c : kCases) {
    EXPECT_EQ(describe(decodeBytewise(c.body)), describe(c.want)) << c.what << ": " << c.body;
  }
}

TEST(ConfigDecoder, CompleteAsSoonAsTheValueEndsWithoutWaitingForTheBodyEnd) {
  ConfigDecoder d(kStart);
  EXPECT_EQ(d.put(R"({"ton":)"), State::needMore);
  // The closing brace ends the value, so put itself reports complete before finish is called.
  EXPECT_EQ(d.put("false}"), State::complete);
  // The caller stops reading here; whatever it would still feed is ignored.
  EXPECT_EQ(d.put("{{{ not json"), State::complete);
  EXPECT_EQ(d.finish(), State::complete);
  // The key came in the first piece and its value in the second; the later garbage has not touched
  // the result.
  EXPECT_FALSE(d.config().Ton);
}

TEST(ConfigDecoder, NullAtTheTopIsCompleteWithoutFurtherInput) {
  ConfigDecoder d(kStart);
  // The last letter of the literal settles it; no delimiter has to follow.
  EXPECT_EQ(d.put("null"), State::complete);
}

TEST(ConfigDecoder, FailsAtTheFirstWrongTypeWithoutWaitingForTheRest) {
  ConfigDecoder d(kStart);
  // The piece ends at the closing quote of "yes", with the object still open, so the failure comes
  // from the type and not from a missing brace.
  EXPECT_EQ(d.put(R"({"ton":"yes")"), State::failed);
  // A failure is final: the valid member and closing brace that follow do not bring the decoder
  // back.
  EXPECT_EQ(d.put(R"(,"geraetename":"X"})"), State::failed);
  EXPECT_EQ(d.finish(), State::failed);
}

TEST(ConfigDecoder, ValueCutOffByTheEndOfInputFails) {
  ConfigDecoder d(kStart);
  // The string is finished but the object is not, so more input could still complete it. Only
  // finish, which says that none will come, turns this into a failure.
  EXPECT_EQ(d.put(R"({"geraetename":"Neu")"), State::needMore);
  EXPECT_EQ(d.finish(), State::failed);
}

}  // namespace
}  // namespace flitz::core
