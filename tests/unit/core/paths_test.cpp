/*
 * Checks the lexical path rules, the choice of config and cache folders for each system, and how a
 * host name is shortened to an instance name. The operating system, the environment and the host
 * name are passed in as values, so the expected results do not depend on the machine that runs the
 * tests.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/paths.hpp"

using namespace flitz::core;

// A ".." cancels the segment before it. At the root it is dropped, while a relative path keeps
// what is left over: in "a/b/../../.." the first two cancel b and a, and the third remains as
// "..".
TEST(CleanPath, LexicalRules) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/Users/x/Desktop/", "/Users/x/Desktop"},
      {"/a//b///c", "/a/b/c"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"../../x", "../../x"},
      {"a/b/../../..", ".."},
      {"Desktop", "Desktop"},
      {"./Desktop/", "Desktop"},
      {"~/x", "~/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << "input: " << c.in;
}

TEST(JoinPath, JoinsAndCleans) {
  EXPECT_EQ(joinPath("/home/u/", "Downloads"), "/home/u/Downloads");
  // Cleaning applies to the joined path, so the ".." may climb out of the base:
  // "/cache/../Flitzbox" becomes "/Flitzbox".
  EXPECT_EQ(joinPath("/cache", "../Flitzbox"), "/Flitzbox");
}

TEST(BaseFolders, PerSystemAndEnvironment) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Os os;
    Env env;
    std::optional<std::string> config;
    std::optional<std::string> cache;
  } cases[] = {
      {Os::linux, {{"HOME", "/home/u"}}, "/home/u/.config", "/home/u/.cache"},
      {Os::linux,
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/xdg/c"}, {"XDG_CACHE_HOME", "/xdg/k"}},
       "/xdg/c",
       "/xdg/k"},
      // Relative XDG values are invalid and ignored.
      {Os::linux, {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "rel"}}, "/home/u/.config", "/home/u/.cache"},
      {Os::linux, {{"XDG_CONFIG_HOME", "/xdg/c"}}, "/xdg/c", std::nullopt},
      {Os::linux, {}, std::nullopt, std::nullopt},
      {Os::linux, {{"HOME", ""}}, std::nullopt, std::nullopt},
      {Os::macos,
       {{"HOME", "/Users/x"}, {"XDG_CONFIG_HOME", "/ignored"}},
       "/Users/x/Library/Application Support",
       "/Users/x/Library/Caches"},
      {Os::macos, {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // An unset variable gives nullopt, but HOME="" gives an empty string, so the empty HOME case
    // passes only if the function under test itself treats empty as missing.
    EnvLookup env = [&](std::string_view k) -> std::optional<std::string> {
      auto it = c.env.find(std::string(k));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(userConfigBase(c.os, env), c.config) << "os " << int(c.os);
    EXPECT_EQ(userCacheBase(c.os, env), c.cache) << "os " << int(c.os);
  }
}

// A dot at index 0 does not count, so ".local" stays whole instead of becoming empty. An empty
// host and an absent one get the same fallback.
TEST(InstanceName, CutsAtFirstDotAfterTheStart) {
  struct Case {
    std::optional<std::string> host;
    const char* want;
  } cases[] = {
      {"Mac-mini.local", "Mac-mini"},
      {".local", ".local"},
      {"Mac-mini", "Mac-mini"},
      {"a.b.c", "a"},
      {"", "Flitzbox-PC"},
      {std::nullopt, "Flitzbox-PC"},
  };
  for (const auto& c : cases) EXPECT_EQ(instanceNameFrom(c.host), c.want) << c.host.value_or("<none>");
}
