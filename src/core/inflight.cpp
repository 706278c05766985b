/*
 * Holds a mutex-guarded set of paths, which InflightGuard fills and empties by scope. The sweep
 * closes the set under the same lock, so a racing add is either unlinked or ignored.
 */
#include "core/inflight.hpp"

#include <unistd.h>

namespace flitz::core {

void InflightFiles::add(const std::string& path) {
  std::lock_guard lock(mu_);
  if (!closed_) paths_.insert(path);
}

void InflightFiles::remove(const std::string& path) {
  std::lock_guard lock(mu_);
  // Erasing an absent path does nothing, so guards may still be destroyed after the sweep.
  paths_.erase(path);
}

void InflightFiles::removeAllAndClose() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (const auto& p : paths_) ::unlink(p.c_str());
  paths_.clear();
}

bool InflightFiles::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

InflightGuard::InflightGuard(InflightFiles& set, std::string path)
    : set_(set), path_(std::move(path)) {
  set_.add(path_);
}

InflightGuard::~InflightGuard() { set_.remove(path_); }

}  // namespace flitz::core
