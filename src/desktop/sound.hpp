// The short receipt sound.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace flitz::desktop {

// Starts the platform's player (soundCommand in desktop/platform.hpp) without
// waiting and with its output discarded. No player, or one that fails to
// start, means silence: nothing is logged. Safe from any thread; takes as
// long as a posix_spawn (the player runs on as a child of its own).
void playSound();

// Plays the receipt sound for every request of it, coalescing: a request
// while a sound is due or less than `minGap` after the last one is folded
// into the next sound, so a peer that uploads a hundred tiny files a second
// starts at most one player a second. A request never waits for a player,
// starts no thread and cannot fail.
//
// The gap is a timer on `loop`, and `play` runs on a thread of that loop
// when the timer fires: starting a player is one posix_spawn, at most once
// per gap, short enough for a thread that also serves sockets.
//
// Thread-safety: request() from any thread. The destructor cancels a sound
// that is due but not started and waits for one being started (so `play`
// is never called once it has returned); it does not wait for the loop.
class SoundWorker {
 public:
  // `play` starts one sound (playSound in the program, a recorder in
  // tests).
  SoundWorker(const boost::asio::any_io_executor& loop, std::function<void()> play,
              std::chrono::steady_clock::duration minGap = std::chrono::seconds(1));
  ~SoundWorker();
  SoundWorker(const SoundWorker&) = delete;
  SoundWorker& operator=(const SoundWorker&) = delete;

  void request() noexcept;

 private:
  struct State;  // shared with the timer's pending wait, which may outlive this
  std::shared_ptr<State> state_;
};

}  // namespace flitz::desktop
