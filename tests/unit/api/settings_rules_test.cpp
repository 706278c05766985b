/*
 * Checks how requested settings are cleaned or refused, and how settings and program info are
 * written as JSON. The fixture builds a real folder tree with links, because the folder rule
 * depends on what exists on disk. checkSettings gives back either a cleaned Config or one error,
 * and the tables list one input per row with the expected outcome. The remaining tests need no
 * files and compare whole strings.
 */
#include "api/settings_rules.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_folder.hpp"

namespace flitz::api {
namespace {

namespace fs = std::filesystem;

// A scratch tree: dir/ (folder), dir/sub/, link -> dir, file (regular),
// filelink -> file, dangling -> missing.
class SettingsRules : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "dir" / "sub");
    std::ofstream(root_ / "file") << "x";
    fs::create_directory_symlink(root_ / "dir", root_ / "link");
    fs::create_symlink(root_ / "file", root_ / "filelink");
    // Creating a symlink does not require its target, and "missing" is never created, so this link
    // leads nowhere.
    fs::create_symlink(root_ / "missing", root_ / "dangling");
  }

  // Appends plain text, so `rel` must bring its own leading slash. Joining with fs::path would let
  // an absolute "/dir" replace the root, while text keeps the doubled slashes and dots that the
  // cases need.
  std::string at(const std::string& rel) const { return root_.string() + rel; }

  test::TempDir tmp_{"flitz-rules"};
  // Initialised from tmp_, so it must be declared after it. tmp_ owns the tree and removes it when
  // the fixture ends.
  fs::path root_ = tmp_.path();
};

TEST_F(SettingsRules, TargetFolderIsCleanedAndMustBeAnExistingFolder) {
  struct Case {
    std::string given;
    std::string stored;                  // when accepted
    std::optional<SettingsError> error;  // when refused
  };
  // In "/dir/sub/../sub/..//" the path goes down to sub, up, down and up again, which leaves dir.
  // The tilde is not expanded, so "~" counts as a relative path, as does input that is empty after
  // trimming.
  const Case cases[] = {
      {at("/dir"), at("/dir"), {}},
      {"  " + at("/dir") + "/ \t", at("/dir"), {}},
      {"\xC2\xA0" + at("/dir") + "\xE3\x80\x80", at("/dir"), {}},  // U+00A0, U+3000
      {"/" + at("//dir//sub/"), at("/dir/sub"), {}},
      {at("/dir/./sub/."), at("/dir/sub"), {}},
      {at("/dir/sub/../sub/..//"), at("/dir"), {}},
      {"/../.." + at("/dir"), at("/dir"), {}},  // ".." at the root is dropped
      {at("/link"), at("/link"), {}},           // the link path, not its target
      {at("/link/sub"), at("/link/sub"), {}},
      {"", "", SettingsError::notAbsolute},
      {"   ", "", SettingsError::notAbsolute},
      {".", "", SettingsError::notAbsolute},
      {"Desktop", "", SettingsError::notAbsolute},
      {"~/Downloads", "", SettingsError::notAbsolute},
      {"~", "", SettingsError::notAbsolute},
      {at("/missing"), "", SettingsError::notAFolder},
      {at("/file"), "", SettingsError::notAFolder},
      {at("/filelink"), "", SettingsError::notAFolder},
      {at("/dangling"), "", SettingsError::notAFolder},
      {at("/file/"), "", SettingsError::notAFolder},
      // stat(2) would look up the part before the NUL, an existing folder.
      {at("/dir") + std::string(1, '\0') + "x", "", SettingsError::notAFolder},
  };
  for (const auto& c : cases) {
    // The fields are, in order, Zielordner, Ton, Geraetename and Autostart. The name is valid
    // here, so only the folder can cause a refusal.
    auto r = checkSettings(core::Config{c.given, true, "Name", true});
    if (c.error) {
      ASSERT_FALSE(r) << c.given;
      EXPECT_EQ(r.error(), make_error_code(*c.error)) << c.given;
    } else {
      ASSERT_TRUE(r) << c.given << ": " << r.error().message();
      EXPECT_EQ(r->Zielordner, c.stored) << c.given;
    }
  }
}

TEST_F(SettingsRules, DeviceNameIsStoredTrimmedOrRefused) {
  std::string forty;
  // Gives 40 characters in 80 bytes, so a limit that counted bytes would wrongly refuse it. The
  // extra "x" makes 41 characters.
  for (int i = 0; i < 40; ++i) forty += "\xC3\xA4";  // ä, two bytes each
  const std::string fortyOne = forty + "x";
  struct Case {
    std::string given;
    std::optional<std::string> stored;  // empty: refused
  };
  // Trimming comes before the check for control characters: the line feed after "Neu" is dropped,
  // the one between a and b is refused. The literal with U+0085 is split because the hex escape
  // would otherwise take the b as another digit.
  const Case cases[] = {
      {"Neu", "Neu"},
      {"  \tNeu \n", "Neu"},
      {" " + forty + " ", forty},
      {fortyOne, {}},
      {"a\tb", {}},
      {"a\nb", {}},
      {"a\xC2\x85" "b", {}},  // U+0085 inside
      {"   ", {}},
      {"", {}},
      {"a/b \"c\" <&>", "a/b \"c\" <&>"},
  };
  for (const auto& c : cases) {
    auto r = checkSettings(core::Config{at("/dir"), true, c.given, true});
    if (!c.stored) {
      ASSERT_FALSE(r) << c.given;
      EXPECT_EQ(r.error(), make_error_code(SettingsError::badName)) << c.given;
    } else {
      ASSERT_TRUE(r) << c.given;
      EXPECT_EQ(r->Geraetename, *c.stored);
    }
  }
}

TEST_F(SettingsRules, FolderIsCheckedBeforeTheName) {
  // Both requests also carry an empty name, which is refused on its own, so the error returned
  // shows which check came first.
  auto notAbsolute = checkSettings(core::Config{"rel", true, "", true});
  ASSERT_FALSE(notAbsolute);
  EXPECT_EQ(notAbsolute.error(), make_error_code(SettingsError::notAbsolute));
  auto missing = checkSettings(core::Config{at("/missing"), true, "", true});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), make_error_code(SettingsError::notAFolder));
}

TEST_F(SettingsRules, BooleansPassUnchanged) {
  // Both flags are false here, while the table tests above pass true for both.
  auto r = checkSettings(core::Config{at("/dir"), false, "N", false});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Ton);
  EXPECT_FALSE(r->Autostart);
}

TEST(SettingsRefusal, EveryErrorHasItsGermanText) {
  struct Case {
    SettingsError e;
    const char* text;
  };
  const Case cases[] = {
      {SettingsError::undecodable, "Ungültige Anfrage."},
      {SettingsError::notAbsolute, "Zielordner muss ein absoluter Pfad sein."},
      {SettingsError::notAFolder, "Zielordner existiert nicht oder ist kein Ordner."},
      {SettingsError::badName, "Gerätename muss 1 bis 40 Zeichen lang sein, ohne Steuerzeichen."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusalText(c.e), c.text);
    // The error code's message must be the same text as refusalText, so both ways of reporting a
    // refusal agree.
    EXPECT_EQ(make_error_code(c.e).message(), c.text);
  }
}

TEST(RuntimeName, NamesTheSystemTheWayClientsSwitchOnIt) {
  EXPECT_EQ(runtimeName(core::Os::macos), "darwin");
  EXPECT_EQ(runtimeName(core::Os::linux), "linux");
  EXPECT_EQ(runtimeName(core::Os::windows), "windows");
  EXPECT_EQ(runtimeName(core::kThisOs), "linux");  // the machine the tests run on
}

TEST(SettingsJson, KeysInByteOrderCompactWithLineFeed) {
  core::Config cfg{"/Users/x/Ordner mit <&>", false, "Jürgens \"Mac\"", true};
  EXPECT_EQ(settingsJson(cfg, core::Os::macos),
            "{\"autostart\":true,\"geraetename\":\"Jürgens \\\"Mac\\\"\",\"runtime\":\"darwin\","
            "\"ton\":false,\"zielordner\":\"/Users/x/Ordner mit \\u003c\\u0026\\u003e\"}\n");
  // Both flags are the reverse of the case above, so a swapped or fixed value would show.
  EXPECT_EQ(settingsJson(core::Config{"/", true, "N", false}, core::Os::windows),
            "{\"autostart\":false,\"geraetename\":\"N\",\"runtime\":\"windows\",\"ton\":true,"
            "\"zielordner\":\"/\"}\n");
}

TEST(InfoJson, AppNameAndVersion) {
  EXPECT_EQ(infoJson("Wohnzimmer-PC"), "{\"app\":\"flitzbox\",\"name\":\"Wohnzimmer-PC\",\"v\":1}\n");
  EXPECT_EQ(infoJson("a<b>&\xE2\x80\xA8"), "{\"app\":\"flitzbox\",\"name\":\"a\\u003cb\\u003e\\u0026\\u2028\",\"v\":1}\n");
}

}  // namespace
}  // namespace flitz::api
