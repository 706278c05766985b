// Hand-over of menu clicks from the desktop loop to the click loop.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

namespace flitz::desktop {

// A one-slot rendezvous: offer() delivers a click only to a task that is
// waiting in wait() at that moment; a click that arrives while nobody waits
// (the click loop is busy starting a window) is dropped, so clicks never
// pile up behind a slow browser start.
//
// offer() is called on the desktop loop's thread and never blocks beyond a
// short lock. Any number of threads may call both.
//
// Do not give it static storage duration: a thread still blocked in wait()
// when exit() destroys a static condition variable hangs the exit in glibc.
class ClickChannel {
 public:
  // Returns true when a waiting task took the click, false when it was
  // dropped.
  bool offer(int itemId);

  // Blocks until a click is offered while waiting; returns its item id.
  int wait();

  // True while some task is blocked in wait() with its slot still empty.
  bool hasWaiter();

  // Blocks until hasWaiter() would be true: a click offered now would be
  // taken. For start-up, so the menu answers before anything is served.
  void waitForWaiter();

 private:
  std::mutex mu_;
  std::condition_variable cv_;        // a click landed in the slot
  std::condition_variable waiting_;   // a task entered wait()
  int waiters_ = 0;
  std::optional<int> slot_;
};

}  // namespace flitz::desktop
