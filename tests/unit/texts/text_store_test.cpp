/*
 * Exercises the stored text list, its file and JSON reply, and the per-peer rate limit. Entries go
 * in through add and out through remove, pass to disk with saveTexts and come back with loadTexts,
 * whose log callback is collected so that a damaged file can be told from a missing one.
 * RateWindow gets made-up time points, so no test has to wait.
 */
#include "texts/text_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "texts/rate_window.hpp"
#include "support/temp_folder.hpp"

namespace flitz::texts {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TextStore, KeepsTheNewestHundredAndRoundTripsThroughItsFile) {
  test::TempDir tmp{"flitz-texts"};
  const std::string path = (fs::path(tmp.path()) / "sub" / "texte.json").string();
  TextStore store;
  // Ids run from 1 to 105. With the newest 100 kept, the front entry is the sixth one added, "Nr.
  // 5" with id 6, so id 50 is still there to remove. Quote, markup and newline in the text put the
  // escaping to the test.
  for (int i = 0; i < 105; ++i) store.add("10.0.0.2", "Nr. " + std::to_string(i) + " <b>\"\n", 1000 + i);
  ASSERT_EQ(store.entries().size(), kTextsKept);
  EXPECT_EQ(store.entries().front().text, "Nr. 5 <b>\"\n");
  EXPECT_TRUE(store.remove(50));
  EXPECT_FALSE(store.remove(50));
  // Nothing here creates "sub", so saving has to; a false result means success.
  ASSERT_FALSE(saveTexts(store, path));

  std::vector<std::string> logged;
  const auto restored = loadTexts(path, [&](std::string_view l) { logged.emplace_back(l); });
  EXPECT_EQ(restored, store.entries());
  EXPECT_TRUE(logged.empty());
  // Ids go on from the highest restored one: a deleted id never comes back
  // for another text.
  TextStore again(restored);
  // The highest restored id is 105, hence 106, although only 99 entries were loaded.
  EXPECT_EQ(again.add("10.0.0.3", "neu", 2000).id, 106u);
}

TEST(TextStore, ReplyIsNewestFirstAndEscapesMarkup) {
  const std::vector<TextEntry> list = {{1, "10.0.0.2", "alt", 5}, {2, "fe80::1", "<img src=x>", 6}};
  EXPECT_EQ(textsReplyJson(list),
            "[{\"id\":2,\"peer\":\"fe80::1\",\"text\":\"\\u003cimg src=x\\u003e\",\"time\":6},"
            "{\"id\":1,\"peer\":\"10.0.0.2\",\"text\":\"alt\",\"time\":5}]\n");
}

TEST(TextStore, BrokenFileIsSetAsideWithOneLogLine) {
  test::TempDir tmp{"flitz-texts"};
  const fs::path path = fs::path(tmp.path()) / "texte.json";
  // In turn: bad syntax, missing members, a peer of the wrong type, an object instead of a list,
  // and an empty file.
  for (const std::string content : {"{kaputt", "[{\"id\":1}]", "[{\"id\":1,\"peer\":2,\"text\":\"a\",\"time\":3}]",
                                    "{\"id\":1}", ""}) {
    std::ofstream(path) << content;
    std::vector<std::string> logged;
    EXPECT_TRUE(loadTexts(path.string(), [&](std::string_view l) { logged.emplace_back(l); }).empty()) << content;
    EXPECT_EQ(logged.size(), 1u) << content;
    EXPECT_FALSE(fs::exists(path)) << content;
    // The content is kept for inspection; each round replaces the ".defekt" file of the round
    // before.
    EXPECT_EQ(readFile(path.string() + ".defekt"), content);
  }
  std::vector<std::string> logged;
  EXPECT_TRUE(loadTexts((fs::path(tmp.path()) / "fehlt.json").string(), [&](std::string_view l) { logged.emplace_back(l); })
                  .empty());
  EXPECT_TRUE(logged.empty());
}

TEST(RateWindow, CountsPerKeyInASlidingMinute) {
  using namespace std::chrono_literals;
  RateWindow rate(3, 60s);
  const auto a = boost::asio::ip::make_address("10.0.0.2");
  const auto b = boost::asio::ip::make_address("10.0.0.3");
  const RateWindow::Clock::time_point t0{};
  EXPECT_TRUE(rate.take(a, t0));
  EXPECT_TRUE(rate.take(a, t0 + 10s));
  EXPECT_TRUE(rate.take(a, t0 + 20s));
  EXPECT_FALSE(rate.take(a, t0 + 59s));
  EXPECT_TRUE(rate.take(b, t0 + 59s));  // another peer has its own count
  EXPECT_TRUE(rate.take(a, t0 + 60s));  // the first one left the window
  EXPECT_FALSE(rate.take(a, t0 + 61s));  // a refusal is not counted, the window still holds three
  // The hit at 10s is now exactly 60s old and out, leaving those at 20s and 60s. Had the refusals
  // at 59s or 61s been counted, this would fail.
  EXPECT_TRUE(rate.take(a, t0 + 70s));
}

}  // namespace
}  // namespace flitz::texts
