// The list of files received through "/upload" since the program started.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "transfer/listing.hpp"

namespace flitz::transfer {

inline constexpr std::size_t receivedMax = 200;

// Held oldest first and cut back to the newest receivedMax entries after
// every append; never written to disk. Thread-safe: one lock of its own,
// held only while entries are copied in or out, never during file work or
// while a reply is written.
class ReceivedList {
 public:
  // Appends one upload's batch in one locked step, so the batches of two
  // uploads that run at once never interleave.
  void append(const std::vector<fileEntry>& batch);

  // A copy, newest first.
  std::vector<fileEntry> newestFirst() const;

 private:
  mutable std::mutex receivedMu_;
  std::vector<fileEntry> receivedList_;
};

}  // namespace flitz::transfer
