// A few threads for blocking file work, so that the threads serving sockets
// never wait on a disk.
//
// A write(2) to a USB stick or a network share can take a quarter of a
// second; an fsync longer; an mDNS re-registration waits for its own probe.
// Done on a thread that serves sockets, each of them stalls every
// connection that thread serves, requests that touch no disk at all
// included. nginx's `aio threads` hands such work to a small pool and
// resumes the request when it is done; this is the same in small:
//
//   auto job = [&] { return core::writeAll(fd, window); };
//   auto written = co_await pool.run(job);   // suspends; the thread is free
//
// The awaiting coroutine resumes on its own executor (the connection's
// strand), never on a pool thread. While the job runs the coroutine stays
// suspended and its frame alive, so a job may refer to the coroutine's
// locals: one job in flight per coroutine, and the coroutine holds no
// buffer but the one its job works on (an upload reads no faster than its
// file is written).
//
// Bounds: at most `threads` threads, started when a job finds no idle one
// and ended after `idleEnd` without work (a program that writes no file
// keeps no disk thread). Waiting jobs are ordered and bounded by a
// core::FairQueue (core/fair_queue.hpp): each job names its class and its
// peer's admission key (JobInfo); at most `perKey` jobs of one key and
// class and `queueLimit` jobs in all wait beyond those an idle thread is
// about to take. A job beyond that is refused at once (PoolError::busy)
// instead of being queued: what a peer can make the program hold is
// bounded here, whatever the callers do. The desktop user's work goes
// first, then running uploads' writes, then listings; within a class the
// peers take turns.
//
// Errors are values: run() gives flitz::Result<R>
// with the job's return value R, or PoolError::busy (queue full),
// PoolError::stopped (the pool was being destroyed; the job did not run) or
// PoolError::jobFailed (the job threw; the exception ends there, after one
// line in the log handed to the constructor that names the job by its
// JobInfo::what).
//
// Not cancellable: a job once queued runs to its end, since it may be
// working on the caller's buffer; the connection's cancellation takes
// effect at its next socket operation.
//
// Lifetime: the executors of the awaiting coroutines must outlive the
// pool's pending work (their io_context is not destroyed while a job of
// theirs is queued or running). The pool keeps that work counted on the
// awaiting executor, so its io_context::run() does not return meanwhile. An
// io_context that is stopped instead, or that no thread runs any more,
// simply never resumes the coroutine; destroying it then frees the
// coroutine with the result, as with any completion it did not run.
// Destroying the pool lets running jobs end, fails the queued ones with
// PoolError::stopped and joins the threads.
//
// Thread-safety: run() may be called from any thread at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/fair_queue.hpp"
#include "core/result.hpp"

namespace flitz::core {

enum class PoolError {
  busy = 1,   // queueLimit jobs, or perKey of the job's key and class, were waiting already
  stopped,    // the pool was being destroyed
  jobFailed,  // the job threw
};
const std::error_category& poolCategory();
std::error_code make_error_code(PoolError e);

class BlockingPool {
 public:
  // One line about a job that threw; called on a pool thread.
  using Log = std::function<void(std::string_view)>;

  // Runs up to `threads` threads (at least one). `queueLimit` may be 0:
  // then a job runs only when a thread is idle. `perKey` bounds the
  // waiting jobs of one admission key in one class; 0 means as many as
  // `queueLimit` allows.
  BlockingPool(std::size_t threads, std::size_t queueLimit,
               std::chrono::milliseconds idleEnd = std::chrono::seconds(10), std::size_t perKey = 0,
               Log log = {});
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs job() on a pool thread and completes with its outcome on the
  // caller's associated executor. The job is moved into the pool; R is
  // std::invoke_result_t<Job&> (void allowed). `info` places it in the
  // queue; without it the job is unkeyed work of the lowest class.
  template <class Job, class Token = const boost::asio::use_awaitable_t<>&>
  auto run(JobInfo info, Job job, Token&& token = boost::asio::use_awaitable) {
    using R = std::invoke_result_t<Job&>;
    // result<error_code, error_code> could not tell the job's error from the
    // pool's; such a job returns a value of its own.
    static_assert(!std::is_same_v<std::decay_t<R>, std::error_code>, "wrap a job's std::error_code");
    return boost::asio::async_initiate<Token, void(Result<R>)>(
        [this, info](auto handler, Job j) { submit(info, makeTask(std::move(j), std::move(handler))); }, token,
        std::move(job));
  }
  template <class Job>
  auto run(Job job) {
    return run(JobInfo{}, std::move(job));
  }

  // Jobs waiting for a thread now (not those running); for tests and logs.
  std::size_t queued() const;
  // Threads running now (started and not ended after idling).
  std::size_t threads() const;

 private:
  // A queued job with the completion it owes its caller: run() works it off
  // on a pool thread, then deliver() (or, for a job that never ran, fail())
  // hands the outcome to the caller.
  struct Task {
    virtual ~Task() = default;
    // What the job threw, when it threw.
    virtual std::optional<std::string> run() noexcept = 0;
    virtual void deliver() noexcept = 0;
    virtual void fail(std::error_code ec) noexcept = 0;
  };

  template <class Job, class Handler>
  class TaskFor final : public Task {
   public:
    using R = std::invoke_result_t<Job&>;
    TaskFor(Job job, Handler handler)
        : job_(std::in_place, std::move(job)),
          handler_(std::move(handler)),
          work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                    boost::asio::execution::outstanding_work.tracked)) {}

    std::optional<std::string> run() noexcept override {
      std::optional<std::string> thrown;
      try {
        if constexpr (std::is_void_v<R>) {
          (*job_)();
          out_ = Result<R>();
        } else {
          // In place: a job's own result<> stays the value; converting
          // would turn its error into the pool's.
          out_ = Result<R>(boost::system::in_place_value, (*job_)());
        }
      } catch (...) {
        // Stays a value: a job's exception never takes a pool thread down.
        thrown = describe(std::current_exception());
      }
      // Its captures go before the caller resumes, never beside it.
      job_.reset();
      return thrown;
    }
    void deliver() noexcept override { complete(std::move(out_)); }
    void fail(std::error_code ec) noexcept override { complete(Result<R>(boost::system::in_place_error, ec)); }

   private:
    // Posted, never run here: the caller resumes on its own executor, and
    // a refusal on the caller's thread does not resume it inside run().
    void complete(Result<R> out) noexcept {
      auto work = std::move(work_);
      try {
        boost::asio::post(work, [h = std::move(handler_), out = std::move(out)]() mutable {
          std::move(h)(std::move(out));
        });
      } catch (...) {
        // Out of memory while posting: the caller's frame is freed with the
        // handler; nothing else can be done from here.
      }
    }

    std::optional<Job> job_;
    Result<R> out_{boost::system::in_place_error, make_error_code(PoolError::jobFailed)};
    Handler handler_;
    std::decay_t<decltype(boost::asio::prefer(std::declval<boost::asio::associated_executor_t<Handler>>(),
                                              boost::asio::execution::outstanding_work.tracked))>
        work_;
  };

  template <class Job, class Handler>
  static std::unique_ptr<Task> makeTask(Job job, Handler handler) {
    return std::make_unique<TaskFor<Job, Handler>>(std::move(job), std::move(handler));
  }

  // What an exception says, for the log line; noexcept.
  static std::string describe(std::exception_ptr e) noexcept;

  void submit(const JobInfo& info, std::unique_ptr<Task> task);
  void work();
  void logFailure(std::string_view what, const std::string& thrown) noexcept;

  // Joins the threads that ended after idling; mu_ held.
  void joinEnded();

  const std::size_t maxThreads_;
  const std::size_t queueLimit_;
  const std::chrono::milliseconds idleEnd_;
  const Log log_;
  // A waiting job and the name it is logged under.
  struct Waiting {
    std::unique_ptr<Task> task;
    std::string_view what;
  };
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable wake_;
  FairQueue<Waiting> queue_;
  std::size_t live_ = 0;  // threads started and not ended
  std::size_t idle_ = 0;  // of those, the ones not running a job
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ended_;  // in threads_, ended, not yet joined
};

// Runs job on `pool` as `info`, or right here when there is none (unit
// tests and tools that serve no sockets), with the same outcome either way.
template <class Job>
boost::asio::awaitable<Result<std::invoke_result_t<Job&>>> runBlocking(BlockingPool* pool,
                                                                                        JobInfo info, Job job) {
  using R = std::invoke_result_t<Job&>;
  if (pool) co_return co_await pool->run(info, std::move(job));
  try {
    if constexpr (std::is_void_v<R>) {
      job();
      co_return Result<R>();
    } else {
      co_return Result<R>(boost::system::in_place_value, job());
    }
  } catch (...) {
  }
  co_return Result<R>(boost::system::in_place_error, make_error_code(PoolError::jobFailed));
}

}  // namespace flitz::core

template <>
struct std::is_error_code_enum<flitz::core::PoolError> : std::true_type {};
