/*
 * Keeps the JSON listing of one folder in memory and decides how long it may be served. fresh()
 * only compares, build() reads the folder again, and changed() moves a counter on so that earlier
 * bytes go stale. buildMu_ is held for a whole build but mu_ only for short looks at the cached
 * state, so fresh() does not wait for the disk. build() takes buildMu_ before mu_; keep that
 * order.
 */
#include "transfer/outbox_listing.hpp"

#include <memory>
#include <utility>

#include "core/fs.hpp"
#include "transfer/http_edge.hpp"
#include "transfer/listing.hpp"

namespace flitz::transfer {
namespace {

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

OutboxListing::Clock::time_point asTimePoint(const timespec& t) {
  return OutboxListing::Clock::time_point(std::chrono::duration_cast<OutboxListing::Clock::duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

}  // namespace

bool FolderStamp::operator==(const FolderStamp& other) const {
  return device == other.device && inode == other.inode && sameTime(modified, other.modified) &&
         sameTime(changed, other.changed);
}

std::optional<FolderStamp> folderStamp(const std::string& dir) {
  const auto path = core::sysPath(dir);
  if (!path) return std::nullopt;
  struct stat st;
  if (::stat(*path, &st) != 0) return std::nullopt;
  return FolderStamp{.device = st.st_dev, .inode = st.st_ino, .modified = st.st_mtim, .changed = st.st_ctim};
}

OutboxListing::OutboxListing(std::string dir) : dir_(std::move(dir)) {}

bool OutboxListing::isFresh(const std::optional<FolderStamp>& stamp, Clock::time_point now) const {
  return built_.bytes && built_.generation == generation_ && built_.stamp == stamp && now < built_.validUntil;
}

http::SharedBytes OutboxListing::fresh(const std::optional<FolderStamp>& stamp, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  return isFresh(stamp, now) ? built_.bytes : nullptr;
}

http::SharedBytes OutboxListing::build() {
  std::lock_guard building(buildMu_);
  // Taken before the folder is read: a change while it is read makes the
  // bytes stale at once instead of hiding the change.
  const auto stamp = folderStamp(dir_);
  const auto started = Clock::now();
  std::uint64_t generation = 0;
  {
    // A caller that waited on buildMu_ usually finds the previous build's bytes here and skips its
    // own listing.
    std::lock_guard lock(mu_);
    if (isFresh(stamp, started)) return built_.bytes;
    // Copied before the folder is read: a changed() during listDir() leaves this value behind
    // generation_, so the bytes stored below are already stale.
    generation = generation_;
  }
  auto bytes = std::make_shared<const std::string>(entriesJson(listDir(dir_)));
  // A folder changed within kListingRacyAge before the build may have
  // changed again within the same tick of its clock.
  const bool racy = !stamp || started - asTimePoint(stamp->modified) < kListingRacyAge;
  // Validity counts from the start of the build. A folder modified 1 s before it gets 2 s, one
  // modified 5 s before it gets 10 s.
  Built next{.bytes = bytes,
             .stamp = stamp,
             .generation = generation,
             .validUntil = started + (racy ? Clock::duration(kListingRacyAge) : Clock::duration(kListingMaxAge))};
  std::lock_guard lock(mu_);
  built_ = std::move(next);
  return bytes;
}

void OutboxListing::changed() {
  std::lock_guard lock(mu_);
  ++generation_;
}

}  // namespace flitz::transfer
