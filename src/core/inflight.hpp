// The set of files that uploads are writing right now.
//
// A file enters when it is created and leaves when it is complete (or has
// been removed after a failure). The shutdown path removes whatever is still
// in the set, so that a transfer cut off by quitting leaves no truncated file
// behind under a final name.
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace flitz::core {

class InflightFiles {
 public:
  void add(const std::string& path);
  void remove(const std::string& path);
  // Unlinks every file still in the set. Called once, right before exit;
  // later add() calls are refused so nothing slips in after the sweep.
  void removeAllAndClose();
  // add() refused after the sweep: the caller then must not keep writing.
  bool closed() const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> paths_;
  bool closed_ = false;
};

// RAII registration: adds on construction, removes on destruction.
class InflightGuard {
 public:
  InflightGuard(InflightFiles& set, std::string path);
  ~InflightGuard();
  InflightGuard(const InflightGuard&) = delete;
  InflightGuard& operator=(const InflightGuard&) = delete;

 private:
  InflightFiles& set_;
  std::string path_;
};

}  // namespace flitz::core
