// The short receipt sound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace flitz::desktop {

// Starts the platform's player (soundCommand in desktop/platform.hpp) without
// waiting and with its output discarded. No player, or one that fails to
// start, means silence: nothing is logged. Safe from any thread; may block
// for as long as starting a process takes.
void playSound();

// One long-lived worker that plays the receipt sound for every request of
// it, coalescing: a request while a sound is due or less than `minGap`
// after the last one is folded into the next sound, so a peer that uploads
// a hundred tiny files a second starts at most one player a second. A
// request never waits for a player, starts no thread and cannot fail.
//
// Thread-safety: request() from any thread. The destructor stops the worker
// and waits for it (a sound being started finishes starting first).
class SoundWorker {
 public:
  // `play` starts one sound (playSound in the program, a recorder in
  // tests). When no thread can be started, every request is dropped: the
  // receipt is silent, nothing else changes.
  explicit SoundWorker(std::function<void()> play,
                       std::chrono::steady_clock::duration minGap = std::chrono::seconds(1));
  ~SoundWorker();
  SoundWorker(const SoundWorker&) = delete;
  SoundWorker& operator=(const SoundWorker&) = delete;

  void request() noexcept;

 private:
  void run();

  std::function<void()> play_;
  const std::chrono::steady_clock::duration minGap_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool pending_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace flitz::desktop
