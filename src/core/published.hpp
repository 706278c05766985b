// A value that many threads read while one writer now and then replaces it
// whole: the live configuration, the phone address, a cached image.
//
// A reader loads the current version as a shared_ptr<const T> and keeps
// it, unchanged, for as long as it holds the pointer; it never sees half
// of one version beside half of the next, and never waits for a writer's
// slow work (an mDNS re-registration, a disk sync), because a writer builds
// its new value before it touches the Published and stores it in one step.
// Writers that must agree on an order among themselves (read, modify,
// store) bring a lock of their own; Published only orders the swap.
//
// Thread-safety: load() and store() from any thread. The mutex guards
// value_ only, and is held for one pointer copy or swap (tens of
// nanoseconds); an old version is freed by whoever drops it last, never
// under the mutex. (libstdc++ 12's std::atomic<std::shared_ptr> releases
// its internal lock with relaxed order after a load, which ThreadSanitizer
// rightly reports as a race with the next store; hence the plain mutex.)
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace flitz::core {

template <class T>
class Published {
 public:
  explicit Published(T initial) : value_(std::make_shared<const T>(std::move(initial))) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  // The current version; never null.
  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  // Makes `next` the current version for every later load().
  void store(T next) { store(std::make_shared<const T>(std::move(next))); }

  // The same for a version the caller already holds (and may hand out
  // itself). Precondition: `next` is not null.
  void store(std::shared_ptr<const T> next) {
    {
      std::lock_guard lock(mu_);
      value_.swap(next);
    }
    // `next` now holds the old version and drops it here, after the unlock.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;  // guarded by mu_
};

}  // namespace flitz::core
