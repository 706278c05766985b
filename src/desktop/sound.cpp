#include "desktop/sound.hpp"

#include <system_error>

#include "desktop/launch.hpp"
#include "desktop/platform.hpp"

namespace flitz::desktop {

void playSound() {
  if (auto command = soundCommand(HostFacts::current())) startDetached(*command);
}

SoundWorker::SoundWorker(std::function<void()> play, std::chrono::steady_clock::duration minGap)
    : play_(std::move(play)), minGap_(minGap) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread: requests find no one to wake and the receipt stays silent.
  }
}

SoundWorker::~SoundWorker() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void SoundWorker::request() noexcept {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  wake_.notify_one();
}

void SoundWorker::run() {
  std::unique_lock lock(mu_);
  // Far enough back that the first request plays at once.
  auto last = std::chrono::steady_clock::now() - minGap_;
  for (;;) {
    wake_.wait(lock, [&] { return pending_ || stopping_; });
    if (stopping_) return;
    // Requests that come in while this waits set pending_ again: they are
    // all answered by the one sound below.
    if (wake_.wait_until(lock, last + minGap_, [&] { return stopping_; })) return;
    pending_ = false;
    last = std::chrono::steady_clock::now();
    lock.unlock();
    try {
      play_();
    } catch (...) {
      // A sound that cannot be started is silence, never the end of the
      // worker (an escaping exception would end the process).
    }
    lock.lock();
  }
}

}  // namespace flitz::desktop
