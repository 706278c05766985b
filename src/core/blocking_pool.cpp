#include "core/blocking_pool.hpp"

#include <algorithm>
#include <string>

namespace flitz::core {
namespace {

class PoolCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "core.blocking_pool"; }
  std::string message(int ev) const override {
    switch (static_cast<PoolError>(ev)) {
      case PoolError::busy: return "too many blocking jobs waiting";
      case PoolError::stopped: return "blocking pool stopped";
      case PoolError::jobFailed: return "blocking job failed";
    }
    return "blocking pool error";
  }
};

}  // namespace

const std::error_category& poolCategory() {
  static const PoolCategory category;
  return category;
}

std::error_code make_error_code(PoolError e) { return {static_cast<int>(e), poolCategory()}; }

BlockingPool::BlockingPool(std::size_t threads, std::size_t queueLimit)
    : queueLimit_(queueLimit), idle_(std::max<std::size_t>(threads, 1)) {
  threads = idle_;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

BlockingPool::~BlockingPool() {
  std::deque<std::unique_ptr<Task>> left;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    left.swap(queue_);
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
  for (auto& task : left) task->fail(make_error_code(PoolError::stopped));
}

std::size_t BlockingPool::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void BlockingPool::submit(std::unique_ptr<Task> task) {
  std::error_code refused;
  {
    std::lock_guard lock(mu_);
    // As many jobs as there are idle threads are taken at once; only those
    // beyond wait, and of those at most queueLimit_.
    if (stopping_) {
      refused = make_error_code(PoolError::stopped);
    } else if (queue_.size() >= queueLimit_ + idle_) {
      refused = make_error_code(PoolError::busy);
    } else {
      queue_.push_back(std::move(task));
    }
  }
  if (refused) {
    task->fail(refused);
    return;
  }
  wake_.notify_one();
}

void BlockingPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::unique_ptr<Task> task = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    lock.unlock();
    task->run();
    // Idle again before the caller hears of it: a caller that answers with
    // its next job finds a thread for it, even with no queue at all.
    lock.lock();
    ++idle_;
    lock.unlock();
    task->deliver();
    task.reset();
    lock.lock();
  }
}

}  // namespace flitz::core
