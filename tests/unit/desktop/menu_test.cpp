// The ready callback and the click loop against a fake status item that
// records every event in order.
#include "desktop/menu.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "assets/assets.hpp"

namespace flitz::desktop {
namespace {

// Stands in for the status item: each operation appends one line to events, so a test can compare
// the complete order of calls with a single vector comparison.
struct Recorder {
  std::vector<std::string> events;
  // Ids count up from 10, so the first item added gets 10 and the second 11. The test relies on
  // this to tell the open id from the quit id.
  tray::ItemId nextId = 10;

  // The lambdas capture this, so the Recorder must outlive the TrayOps it hands out.
  TrayOps ops() {
    return {
        [this](std::span<const unsigned char> png) {
          // Compares addresses, not bytes: the icon must be the embedded array itself, and an
          // equal copy would fail.
          EXPECT_EQ(png.data(), assets::trayPNG.data());
          events.push_back("icon");
        },
        [this](std::string_view text) { events.push_back("tooltip " + std::string(text)); },
        [this](std::string_view title, std::string_view tip) {
          events.push_back("item " + std::string(title) + " / " + std::string(tip));
          return nextId++;
        },
        [this] { events.push_back("separator"); },
    };
  }
};

TEST(Ready, BuildsTheWholeMenuBeforeStartingClickLoopThenService) {
  Recorder rec;
  MenuItems handed;
  onReady(
      rec.ops(),
      [&](MenuItems items) {
        handed = items;
        rec.events.push_back("click loop");
      },
      [&] { rec.events.push_back("serve"); });
  const std::vector<std::string> want = {
      "icon",
      "tooltip Flitzbox",
      "item Flitzbox öffnen / Transferfenster öffnen",
      "separator",
      "item Beenden / Flitzbox beenden",
      "click loop",
      "serve",
  };
  // Comparing the whole vector also catches an extra, missing or repeated call, not just a wrong
  // order.
  EXPECT_EQ(rec.events, want);
  EXPECT_EQ(handed.open, 10);
  EXPECT_EQ(handed.quit, 11);
}

TEST(ClickLoop, OpensAWindowPerOpenClickAndEndsAfterQuit) {
  ClickChannel clicks;
  const MenuItems items{1, 2};
  std::atomic<int> windows{0}, quits{0};
  // The loop runs on a thread of its own because this thread has to feed it the clicks.
  auto loop = std::async(std::launch::async, [&] {
    runClickLoop(clicks, items, [&] { ++windows; }, [&] { ++quits; });
  });
  auto click = [&](tray::ItemId id) {
    while (!clicks.offer(id)) std::this_thread::yield();  // until the loop waits
  };
  click(1);
  click(1);
  click(99);  // not ours: ignored
  click(2);
  // After get() the loop's thread is done, so both counters are final; an exception thrown in the
  // loop would surface here.
  loop.get();  // returned: the quit click ended the loop
  EXPECT_EQ(windows.load(), 2);
  EXPECT_EQ(quits.load(), 1);
  EXPECT_FALSE(clicks.offer(1)) << "nobody listens after quit";
}

}  // namespace
}  // namespace flitz::desktop
