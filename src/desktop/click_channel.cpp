/*
 * Passes one item id at a time between threads through a mutex-guarded slot, with separate
 * condition variables for a filled slot and for a newly arrived waiter.
 */
#include "desktop/click_channel.hpp"

namespace flitz::desktop {

bool ClickChannel::offer(int itemId) {
  {
    std::lock_guard lock(mu_);
    // A full slot holds a click not yet picked up, which a second must not overwrite.
    if (waiters_ == 0 || slot_) return false;
    slot_ = itemId;
  }
  cv_.notify_one();
  return true;
}

int ClickChannel::wait() {
  std::unique_lock lock(mu_);
  ++waiters_;
  waiting_.notify_all();
  cv_.wait(lock, [this] { return slot_.has_value(); });
  --waiters_;
  int id = *slot_;
  slot_.reset();
  return id;
}

bool ClickChannel::hasWaiter() {
  std::lock_guard lock(mu_);
  return waiters_ > 0 && !slot_;
}

void ClickChannel::waitForWaiter() {
  std::unique_lock lock(mu_);
  waiting_.wait(lock, [this] { return waiters_ > 0 && !slot_; });
}

}  // namespace flitz::desktop
