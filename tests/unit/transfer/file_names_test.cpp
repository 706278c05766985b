#include "transfer/file_names.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "support/temp_folder.hpp"

namespace flitz::transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::string_literals;
using namespace test;

TEST(SafeName, ReducesToOneHarmlessElement) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Foto.jpg", "Foto.jpg"},
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\x\\bild.png", "C__Users_x_bild.png"},
      {"a:b?.txt", "a_b_.txt"},
      {"\"*<>|", "_____"},
      {"dir/sub/", "sub"},
      {"///", "_"},
      {"/", "_"},
      {"", "datei"},
      {".", "datei"},
      {"..", "datei"},
      {"a/..", "datei"},
      {"...", "..."},
      {".hidden", ".hidden"},
      {"tab\there", "tab\there"},
      {"\xC3\x9C" "ber uns.pdf", "\xC3\x9C" "ber uns.pdf"},
      {"bad\xFFname", "bad\xEF\xBF\xBDname"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"\xE2\x82x", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong "/" is no slash
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"keep\xEF\xBF\xBD", "keep\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeName(c.in), c.out) << c.in;
}

// A complete temporary file with `data`, published under a free name for
// `name`; the name it got, or the error.
Result<std::string> publishNew(const std::string& dir, std::string_view name, NameNumbers& numbers,
                               const std::string& data = "") {
  auto t = openTemp(dir);
  if (!t) return t.error();
  if (::write(t->fd(), data.data(), data.size()) != static_cast<ssize_t>(data.size())) return std::error_code{};
  return publishUnique(*t, dir, name, numbers);
}

// Each search of its own (a fresh request each time), so the numbers come
// from what the folder holds.
Result<std::string> publishNew(const std::string& dir, std::string_view name) {
  NameNumbers fresh;
  return publishNew(dir, name, fresh);
}

TEST(PublishUnique, NumbersBeforeTheExtension) {
  struct Case {
    std::string name;
    std::vector<std::string> candidates;
  } cases[] = {
      {"Foto.jpg", {"Foto.jpg", "Foto (1).jpg", "Foto (2).jpg"}},
      {"a.b.c", {"a.b.c", "a.b (1).c", "a.b (2).c"}},
      {"archiv.tar.gz", {"archiv.tar.gz", "archiv.tar (1).gz"}},
      {"noext", {"noext", "noext (1)", "noext (2)"}},
      {".hidden", {".hidden", " (1).hidden", " (2).hidden"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& want : c.candidates) {
      auto got = publishNew(dir.path(), c.name);
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, want) << c.name;
    }
  }
}

TEST(PublishUnique, SkipsEverythingThatExistsAndNeverFollowsLinks) {
  TempDir dir;
  TempDir elsewhere;
  fs::create_directory(dir / "x.txt");                           // a folder
  fs::create_symlink(elsewhere / "target", dir / "x (1).txt");   // dangling link
  fs::create_symlink(elsewhere.path(), dir / "x (2).txt");       // link to a folder
  touch(dir / "x (3).txt", "keep");
  NameNumbers numbers;
  auto got = publishNew(dir.path(), "x.txt", numbers, "new");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "x (4).txt");
  EXPECT_EQ(slurp(dir / "x (4).txt"), "new");
  EXPECT_FALSE(fs::exists(elsewhere / "target"));
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_EQ(slurp(dir / "x (3).txt"), "keep");
}

// Past kNumberedCollisions taken names the file gets a time stamp and random
// bits instead of a refusal, and the rest of the request goes there at once.
TEST(PublishUnique, ALongSeriesEndsInANameThatCannotCollide) {
  TempDir dir;
  touch(dir / "image.jpg");
  for (std::uint64_t i = 1; i <= kNumberedCollisions + 50; ++i) touch(dir / ("image (" + std::to_string(i) + ").jpg"));
  const std::regex unique(R"(image \(\d{8}-\d{6}-[0-9a-f]{8}\)\.jpg)");
  NameNumbers numbers;
  std::set<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto name = publishNew(dir.path(), "image.jpg", numbers, "x");
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_TRUE(std::regex_match(*name, unique)) << *name;
    got.insert(*name);
  }
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(numbers.firstCandidate("image.jpg"), NameNumbers::kSeriesEnded);
  // A gap within the first hundred is still found by a new search.
  fs::remove(dir / "image (42).jpg");
  EXPECT_EQ(publishNew(dir.path(), "image.jpg").value(), "image (42).jpg");
}

TEST(PublishUnique, FailuresAreReportedAndCutNothing) {
  TempDir dir;
  touch(dir / "vor.txt", "old");
  NameNumbers numbers;
  for (const auto& name : {"vor.txt\0.exe"s, "\0"s}) {
    auto t = openTemp(dir.path());
    ASSERT_TRUE(t);
    const auto got = publishUnique(*t, dir.path(), name, numbers);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), std::errc::invalid_argument);
  }
  auto t = openTemp(dir.path());
  ASSERT_TRUE(t);
  EXPECT_EQ(publishUnique(*t, dir.path() + "\0/x"s, "a.txt", numbers).error(), std::errc::invalid_argument);
  EXPECT_EQ(publishUnique(*t, dir / "missing", "a.txt", numbers).error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"vor.txt"});
  EXPECT_EQ(slurp(dir / "vor.txt"), "old");
}

TEST(OutboxFilePath, AcceptsOnlyExistingSafeNames) {
  TempDir dir;
  touch(dir / "a.txt");
  touch(dir / ".hidden");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "a.txt", dir / "link.txt");
  fs::create_symlink(dir / "folder", dir / "link-folder");
  struct Case {
    std::string raw;
    bool ok;
  } cases[] = {
      {"a.txt", true}, {".hidden", true}, {"link.txt", true},
      {"missing.txt", false}, {"folder", false}, {"link-folder", false},
      {"", false}, {".", false}, {"..", false}, {"a/b", false}, {"x?", false},
      {"../a.txt", false}, {"a\xFF.txt", false},
  };
  for (const auto& c : cases) {
    const auto r = outboxFilePath(dir.path(), c.raw);
    EXPECT_EQ(r.ok, c.ok) << c.raw;
    if (c.ok) {
      EXPECT_EQ(r.path, dir / c.raw);
      EXPECT_EQ(r.name, c.raw);
    }
  }
}

TEST(PublishUnique, ARequestContinuesWhereItsLastSearchForTheNameStopped) {
  TempDir dir;
  touch(dir / "a.txt");
  NameNumbers numbers;
  std::vector<std::string> got;
  auto publish = [&](std::string_view name) {
    auto stored = publishNew(dir.path(), name, numbers);
    ASSERT_TRUE(stored) << name;
    got.push_back(*stored);
  };
  publish("a.txt");  // a.txt exists
  publish("b.txt");
  // A gap behind the last number is not searched again: the numbers of one
  // request only go up.
  fs::remove(dir / "a (1).txt");
  publish("a.txt");
  publish("b.txt");
  touch(dir / "a (3).txt");  // someone else took the next one
  publish("a.txt");
  EXPECT_EQ(got, (std::vector<std::string>{"a (1).txt", "b.txt", "a (2).txt", "b (1).txt", "a (4).txt"}));
  // Without the request's memory the search starts over at the plain name.
  EXPECT_EQ(publishNew(dir.path(), "a.txt").value(), "a (1).txt");
}

// The memory that keeps one request's search linear forgets nothing within
// the request, however many names it cycles through.
TEST(PublishUnique, NameNumbersRememberEveryNameOfTheRequest) {
  NameNumbers numbers;
  for (int round = 0; round < 3; ++round) {
    for (int n = 0; n < 1000; ++n) {
      const std::string name = "n" + std::to_string(n);
      EXPECT_EQ(numbers.firstCandidate(name), static_cast<std::uint64_t>(round)) << name;
      numbers.handedOut(name, static_cast<std::uint64_t>(round));
    }
  }
  numbers.seriesEnded("n7");
  EXPECT_EQ(numbers.firstCandidate("n7"), NameNumbers::kSeriesEnded);
  EXPECT_EQ(numbers.firstCandidate("n8"), 3u);
}

TEST(OutboxFilePath, NulAndTemporaryNamesAreRefused) {
  TempDir dir;
  touch(dir / "a");
  touch(dir / "a.txt");
  touch(dir / (std::string(kTempPrefix) + "0123456789abcdef"));
  for (const std::string& raw : {"a\0b"s, "a.txt\0.png"s, "a\0"s, std::string(kTempPrefix) + "0123456789abcdef"}) {
    EXPECT_FALSE(outboxFilePath(dir.path(), raw).ok) << raw;
  }
}

}  // namespace
}  // namespace flitz::transfer
