#include "desktop/sound.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "desktop/launch.hpp"
#include "desktop/platform.hpp"

namespace flitz::desktop {

void playSound() {
  if (auto command = soundCommand(HostFacts::current())) startDetached(*command);
}

struct SoundWorker::State : std::enable_shared_from_this<SoundWorker::State> {
  using Clock = std::chrono::steady_clock;

  State(const boost::asio::any_io_executor& loop, std::function<void()> p, Clock::duration gap)
      : play(std::move(p)), minGap(gap), timer(loop) {}

  const std::function<void()> play;
  const Clock::duration minGap;

  // mu guards everything below, the timer included: request() arms it from
  // any thread, the destructor cancels it.
  std::mutex mu;
  std::condition_variable idle;  // playing went false
  boost::asio::steady_timer timer;
  std::optional<Clock::time_point> last;  // when the last sound was started
  bool due = false;      // a wait is armed; later requests fold into it
  bool playing = false;  // play() is running on the loop
  bool stopping = false;

  // Caller holds mu.
  void arm() {
    due = true;
    const auto now = Clock::now();
    timer.expires_at(last && *last + minGap > now ? *last + minGap : now);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->fire(ec); });
  }

  void fire(const boost::system::error_code& ec) {
    std::unique_lock lock(mu);
    due = false;
    if (ec || stopping) return;
    last = Clock::now();
    playing = true;
    lock.unlock();
    try {
      play();
    } catch (...) {
      // A sound that cannot be started is silence, never the end of the
      // loop thread (an escaping exception would end the process).
    }
    lock.lock();
    playing = false;
    idle.notify_all();
  }
};

SoundWorker::SoundWorker(const boost::asio::any_io_executor& loop, std::function<void()> play,
                         std::chrono::steady_clock::duration minGap)
    : state_(std::make_shared<State>(loop, std::move(play), minGap)) {}

SoundWorker::~SoundWorker() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->timer.cancel();
  state_->idle.wait(lock, [this] { return !state_->playing; });
}

void SoundWorker::request() noexcept {
  std::lock_guard lock(state_->mu);
  if (state_->due || state_->stopping) return;
  try {
    state_->arm();
  } catch (...) {
    // Arming a timer can only fail for want of memory: this receipt is
    // silent, the next request tries again.
    state_->due = false;
  }
}

}  // namespace flitz::desktop
