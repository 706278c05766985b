#include "core/blocking_pool.hpp"

#include <algorithm>
#include <string>
#include <utility>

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

BlockingPool::BlockingPool(std::size_t threads, std::size_t queueLimit, std::chrono::milliseconds idleEnd,
                           std::size_t perKey, Log log)
    : maxThreads_(std::max<std::size_t>(threads, 1)),
      queueLimit_(queueLimit),
      idleEnd_(idleEnd),
      log_(std::move(log)),
      queue_(queueLimit, perKey == 0 ? queueLimit : perKey) {}

BlockingPool::~BlockingPool() {
  std::vector<Waiting> left;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    left = queue_.drain();
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
  for (auto& w : left) w.task->fail(make_error_code(PoolError::stopped));
}

std::string BlockingPool::describe(std::exception_ptr e) noexcept {
  try {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& thrown) {
      return thrown.what();
    } catch (...) {
      return "unbekannter Fehler";
    }
  } catch (...) {
    return {};  // out of memory for the text itself
  }
}

void BlockingPool::logFailure(std::string_view what, const std::string& thrown) noexcept {
  if (!log_) return;
  try {
    log_("Hintergrundarbeit fehlgeschlagen (" + std::string(what) + "): " + thrown);
  } catch (...) {
    // A log that cannot take the line loses it; the caller has its error.
  }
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

void BlockingPool::submit(const JobInfo& info, std::unique_ptr<Task> task) {
  std::error_code refused;
  bool started = true;
  {
    std::lock_guard lock(mu_);
    // As many jobs as there are idle or yet unstarted threads are taken at
    // once; only those beyond wait, and of those the queue's bounds hold.
    const std::size_t takers = idle_ + (maxThreads_ - live_);
    Waiting waiting{std::move(task), info.what};
    if (stopping_) {
      refused = make_error_code(PoolError::stopped);
    } else if (queue_.push(info, waiting, takers) != FairQueue<Waiting>::Push::queued) {
      refused = make_error_code(PoolError::busy);
    } else {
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
    if (refused) task = std::move(waiting.task);
  }
  if (refused) {
    task->fail(refused);
    return;
  }
  // Without a new thread the job waits for a running one; with none at all
  // it would wait for ever, so it is failed instead (with any other job
  // left waiting for a thread that never came).
  if (!started) {
    std::vector<Waiting> orphans;
    {
      std::lock_guard lock(mu_);
      if (live_ == 0) orphans = queue_.drain();
    }
    for (auto& o : orphans) o.task->fail(make_error_code(PoolError::busy));
    if (!orphans.empty()) return;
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
    Waiting next = std::move(*queue_.pop());
    std::unique_ptr<Task> task = std::move(next.task);
    --idle_;
    lock.unlock();
    if (auto thrown = task->run()) logFailure(next.what, *thrown);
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
