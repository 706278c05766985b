/*
 * Adds each batch at the back of a vector and trims it at the front, so reading it backwards gives
 * newest first.
 */
#include "transfer/received_list.hpp"

namespace flitz::transfer {

void ReceivedList::append(const std::vector<fileEntry>& batch) {
  std::lock_guard lock(receivedMu_);
  receivedList_.insert(receivedList_.end(), batch.begin(), batch.end());
  // With 198 entries held, a batch of 5 makes 203, and the 3 oldest go.
  if (receivedList_.size() > receivedMax)
    receivedList_.erase(receivedList_.begin(),
                        receivedList_.end() - static_cast<std::ptrdiff_t>(receivedMax));
}

std::vector<fileEntry> ReceivedList::newestFirst() const {
  std::lock_guard lock(receivedMu_);
  return {receivedList_.rbegin(), receivedList_.rend()};
}

}  // namespace flitz::transfer
