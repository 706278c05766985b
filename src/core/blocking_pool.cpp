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

BlockingPool::BlockingPool(std::size_t threads, std::size_t queueLimit, std::chrono::milliseconds idleEnd)
    : maxThreads_(std::max<std::size_t>(threads, 1)), queueLimit_(queueLimit), idleEnd_(idleEnd) {}

BlockingPool::~BlockingPool() {
  std::deque<std::unique_ptr<Task>> left;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    left.swap(queue_);
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
  for (auto& task : left) task->fail(make_error_code(PoolError::stopped));
}

std::size_t BlockingPool::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mu_);
  return live_;
}

void BlockingPool::joinEnded() {
  // Threads that ended after idling have left the lock for good; joining
  // them here only waits for their last return.
  for (auto id : ended_) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [id](const std::thread& t) { return t.get_id() == id; });
    if (it == threads_.end()) continue;
    it->join();
    threads_.erase(it);
  }
  ended_.clear();
}

void BlockingPool::submit(std::unique_ptr<Task> task) {
  std::error_code refused;
  bool started = true;
  {
    std::lock_guard lock(mu_);
    // As many jobs as there are idle or yet unstarted threads are taken at
    // once; only those beyond wait, and of those at most queueLimit_.
    const std::size_t takers = idle_ + (maxThreads_ - live_);
    if (stopping_) {
      refused = make_error_code(PoolError::stopped);
    } else if (queue_.size() >= queueLimit_ + takers) {
      refused = make_error_code(PoolError::busy);
    } else {
      queue_.push_back(std::move(task));
      // A thread is started only when no idle one will take the job, so a
      // program that never writes a file keeps none.
      if (queue_.size() > idle_ && live_ < maxThreads_) {
        joinEnded();
        try {
          threads_.emplace_back([this] { work(); });
          ++live_;
          ++idle_;
        } catch (const std::system_error&) {
          started = false;
        }
      }
    }
  }
  if (refused) {
    task->fail(refused);
    return;
  }
  // Without a new thread the job waits for a running one; with none at all
  // it would wait for ever, so it is failed instead.
  if (!started) {
    std::unique_ptr<Task> orphan;
    {
      std::lock_guard lock(mu_);
      if (live_ == 0 && !queue_.empty()) {
        orphan = std::move(queue_.back());
        queue_.pop_back();
      }
    }
    if (orphan) {
      orphan->fail(make_error_code(PoolError::busy));
      return;
    }
  }
  wake_.notify_one();
}

void BlockingPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    const bool woken = wake_.wait_for(lock, idleEnd_, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    if (!woken) {
      // Idle for idleEnd_: the thread ends, and a later job starts another.
      --idle_;
      --live_;
      ended_.push_back(std::this_thread::get_id());
      return;
    }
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
