// The outbox listing ("GET /api/outbox") as the bytes of its reply, built
// once per change of the outbox and then shared by every reply.
//
// Every phone on the LAN may poll the listing, and any machine may ask for
// it from a thousand connections at once. Built per request, each one cost
// a disk-pool job (a readdir and a stat per file) and a copy of the reply
// (233 KB for 3,000 files) held by its connection until the client read
// it. Cached, a request costs a stat of the folder and a reference.
//
// When the bytes are stale:
//   - after changed(): the program changed the outbox (a file stored,
//     removed); the program calls it after each change it makes;
//   - when the folder's stamp differs: device, inode, modification and
//     change time (a file created, renamed or removed by hand, or the
//     folder replaced);
//   - after kListingMaxAge: a file edited in place changes its own times,
//     not the folder's, so such an edit shows within that time;
//   - after kListingRacyAge, for bytes built within that time of the
//     folder's last change: a file system's clock ticks coarsely, so a file
//     added in the same tick as the build leaves the stamp as it was (the
//     "racy" entries of git's index).
//
// Thread-safety: all members may be called from any thread at once.
// build() blocks on the disk (run it on the disk pool); the others do not.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "http/message.hpp"

namespace flitz::transfer {

inline constexpr std::chrono::seconds kListingMaxAge{10};
inline constexpr std::chrono::seconds kListingRacyAge{2};

// What stat(2) says of the folder, as far as a listing depends on it.
struct FolderStamp {
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
  timespec changed{};
  bool operator==(const FolderStamp& other) const;
};

// The folder's stamp; nothing when it cannot be read (the listing is then
// "[]"). One stat(2) of the folder's path.
std::optional<FolderStamp> folderStamp(const std::string& dir);

class OutboxListing {
 public:
  using Clock = std::chrono::system_clock;

  explicit OutboxListing(std::string dir);
  const std::string& dir() const { return dir_; }

  // The bytes, when they still describe the folder whose stamp is `stamp`
  // at `now`; null otherwise.
  http::SharedBytes fresh(const std::optional<FolderStamp>& stamp, Clock::time_point now) const;

  // The bytes for the folder as it is now: the cached ones when fresh,
  // else listed and stored. Builds run one at a time, so requests that
  // found the bytes stale together list the folder once. Blocks.
  http::SharedBytes build();

  // The program changed the folder: bytes built before are stale.
  void changed();

 private:
  struct Built {
    http::SharedBytes bytes;
    std::optional<FolderStamp> stamp;
    std::uint64_t generation = 0;
    Clock::time_point validUntil{};
  };
  bool isFresh(const std::optional<FolderStamp>& stamp, Clock::time_point now) const;  // mu_ held

  const std::string dir_;
  std::mutex buildMu_;  // held by the one build() that lists
  mutable std::mutex mu_;  // guards the two below
  Built built_;
  std::uint64_t generation_ = 1;  // counts changed(); bytes of another are stale
};

}  // namespace flitz::transfer
