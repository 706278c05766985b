/*
 * Checks what a commit of settings does and in what order: set live, save, announce a changed
 * name, log. Each test hands SettingsCommitter the callbacks of a Recorder, which turn the calls
 * into text lines, then compares or searches those lines. The callbacks touch neither disk nor
 * network, and the test chooses the result of the save.
 */
#include "api/settings_commit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace flitz::api {
namespace {

using core::Config;

// Records every effect as one line, in the order they happen.
struct Recorder {
  std::vector<std::string> events;
  std::error_code saveError;

  // The callbacks capture this, so the Recorder must stay in place and outlive the committer.
  // Declaring it first gives that, as locals are destroyed in reverse order.
  CommitEffects effects() {
    return {
        .setLive = [this](const Config& c) { events.push_back("set " + c.Geraetename); },
        .save =
            [this](const Config& c) {
              events.push_back("save " + c.Geraetename);
              // Read at the time of the call; a default error_code means the save succeeded.
              return saveError;
            },
        .announce = [this](const std::string& name) { events.push_back("announce " + name); },
        .log = [this](std::string_view line) { events.push_back("log " + std::string(line)); },
    };
  }
};

Config named(std::string name) { return Config{"/ziel", true, std::move(name), false}; }

TEST(SettingsCommit, RenameIsAnnouncedAfterSavingAndBeforeTheLogLine) {
  Recorder r;
  SettingsCommitter committer("Alt", r.effects());
  committer.commit(named("Neu"));
  EXPECT_EQ(r.events, (std::vector<std::string>{
                          "set Neu",
                          "save Neu",
                          "announce Neu",
                          "log Einstellungen gespeichert: Ziel=/ziel Ton=true Name=Neu Autostart=false",
                      }));
}

TEST(SettingsCommit, UnchangedNameIsNotAnnounced) {
  Recorder r;
  SettingsCommitter committer("Alt", r.effects());
  committer.commit(named("Alt"));
  committer.commit(named("Alt"));
  // rfind from position 0 can only match at the start, so this is a prefix test.
  for (const auto& e : r.events) EXPECT_EQ(e.rfind("announce", 0), std::string::npos) << e;
}

// Two requests that both started from "Alt": the first renames to "Neu", the
// second (back) to "Alt". Comparing with each request's own snapshot would
// skip the second announcement and leave "Neu" on the network.
TEST(SettingsCommit, RenameBackToTheSnapshotNameIsAnnouncedAgain) {
  Recorder r;
  SettingsCommitter committer("Alt", r.effects());
  committer.commit(named("Neu"));
  committer.commit(named("Alt"));
  committer.commit(named("Alt"));
  std::vector<std::string> announced;
  // substr(9) drops the nine characters of "announce ". The third commit repeats "Alt" and must
  // add no entry.
  for (const auto& e : r.events) {
    if (e.rfind("announce ", 0) == 0) announced.push_back(e.substr(9));
  }
  EXPECT_EQ(announced, (std::vector<std::string>{"Neu", "Alt"}));
}

TEST(SettingsCommit, NamesDifferingOnlyInCaseOrBytesAreAnnounced) {
  Recorder r;
  SettingsCommitter committer("wohnzimmer", r.effects());
  committer.commit(named("Wohnzimmer"));
  EXPECT_NE(std::find(r.events.begin(), r.events.end(), "announce Wohnzimmer"), r.events.end());
}

TEST(SettingsCommit, FailedSaveIsLoggedAndTheChangeStaysLive) {
  Recorder r;
  r.saveError = std::make_error_code(std::errc::is_a_directory);
  SettingsCommitter committer("Alt", r.effects());
  committer.commit(named("Alt"));
  // The name equals the starting one, so no announce line appears. The closing log line is
  // expected even though the save failed.
  EXPECT_EQ(r.events, (std::vector<std::string>{
                          "set Alt",
                          "save Alt",
                          "log Konfiguration nicht speicherbar: " + r.saveError.message(),
                          "log Einstellungen gespeichert: Ziel=/ziel Ton=true Name=Alt Autostart=false",
                      }));
}

TEST(SettingsCommit, LogLinePrintsBooleansAsTrueAndFalse) {
  EXPECT_EQ(savedLogLine(Config{"/a b", false, "Jürgen PC", true}),
            "Einstellungen gespeichert: Ziel=/a b Ton=false Name=Jürgen PC Autostart=true");
}

}  // namespace
}  // namespace flitz::api
