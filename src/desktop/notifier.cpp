#include "desktop/notifier.hpp"

#include <system_error>

namespace flitz::desktop {

NoticeWorker::NoticeWorker(std::function<void(const Notice&)> show, std::chrono::steady_clock::duration minGap)
    : show_(std::move(show)), minGap_(minGap) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread: landings pile up in the batches' bounded fields only.
  }
}

NoticeWorker::~NoticeWorker() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void NoticeWorker::received(std::string_view folder, std::span<const std::string> names, std::size_t count) noexcept {
  if (count == 0) return;
  try {
    std::lock_guard lock(mu_);
    received_.add(folder, names, count);
  } catch (...) {
    return;  // out of memory: this landing goes unannounced
  }
  wake_.notify_one();
}

void NoticeWorker::pickedUp(std::string_view folder, std::string_view name) noexcept {
  try {
    const std::string names[] = {std::string(name)};
    std::lock_guard lock(mu_);
    pickedUp_.add(folder, names, 1);
  } catch (...) {
    return;
  }
  wake_.notify_one();
}

void NoticeWorker::text(std::string_view text) noexcept {
  try {
    Notice notice = textNotice(text);
    std::lock_guard lock(mu_);
    texts_.push_back(std::move(notice));
    if (texts_.size() > kTextsWaiting) texts_.pop_front();
  } catch (...) {
    return;
  }
  wake_.notify_one();
}

void NoticeWorker::run() {
  std::unique_lock lock(mu_);
  // Far enough back that the first landing is shown at once.
  auto last = std::chrono::steady_clock::now() - minGap_;
  const auto pending = [&] { return !received_.empty() || !pickedUp_.empty() || !texts_.empty(); };
  for (;;) {
    wake_.wait(lock, [&] { return pending() || stopping_; });
    if (stopping_) return;
    // Landings that come in while this waits join the batches: they are
    // all answered by the notifications below.
    if (wake_.wait_until(lock, last + minGap_, [&] { return stopping_; })) return;
    last = std::chrono::steady_clock::now();
    std::vector<Notice> due;
    if (!received_.empty()) due.push_back(received_.take());
    if (!pickedUp_.empty()) due.push_back(pickedUp_.take());
    for (Notice& t : texts_) due.push_back(std::move(t));
    texts_.clear();
    lock.unlock();
    for (const Notice& notice : due) {
      try {
        show_(notice);
      } catch (...) {
        // A notification that cannot be shown is never the end of the
        // worker (an escaping exception would end the process).
      }
    }
    lock.lock();
  }
}

}  // namespace flitz::desktop
