// Resumable uploads ("/api/uploads"): one file sent in as many requests as
// the phone needs, each appending at the offset the server has durably
// stored, so a locked screen or a Wi-Fi drop costs a retry, not the file.
//
// This module holds what is known about the unfinished uploads (the
// registry, in memory) and the pure decisions on them; the files live in
// transfer/resumable_files.hpp, the route in transfer/resumable_route.hpp.
//
// An upload's id is the capability to append to it: it appears only in the
// reply to its creation and in its record, which lies in the user's own
// state folder (0600), never in a listing or a file name a peer can read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/disk_floor.hpp"
#include "transfer/incoming.hpp"
#include "transfer/listing.hpp"

namespace flitz::transfer {

// A phone's browser makes a few uploads at once and keeps the unfinished
// ones of earlier visits; a peer holding more is not a phone but a flood of
// reserved disk space and records.
struct ResumableCaps {
  std::size_t perPeer = 32;  // per admission key (IPv4 address, IPv6 /64)
  std::size_t total = 256;
};

// Time after the last append at which an unfinished upload is given up.
inline constexpr std::chrono::hours kResumableExpiry{24};
// Time without progress after which the desktop shows an upload as waiting.
inline constexpr std::chrono::seconds kResumableIdle{15};
// The hidden data files in the target folder. Another prefix than the one
// of temporary files (kTempPrefix): the start-up sweep takes those, and
// these must survive a restart.
inline constexpr std::string_view kResumablePrefix = ".flitzbox-wartet-";

// The fixed facts of one unfinished upload, as its record keeps them.
struct ResumableRecord {
  std::string id;    // base64url of 128 random bits
  std::string file;  // 32 random hex digits, unrelated to the id: names the data file and the record
  std::string name;  // the file name as sent
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified;  // ms since the epoch, as sent
  std::string peer;                      // the admission key as text
  std::string shownPeer;                 // the address as the desktop shows it
  std::string folder;                    // the target folder when it began
  Nanotime created{};

  std::string dataPath() const;  // folder + kResumablePrefix + file
};

// The record's JSON text, and back; none for anything that is not a
// complete record (a missing member, a wrong type, an id or file of the
// wrong form).
std::string encodeRecord(const ResumableRecord& r);
std::optional<ResumableRecord> decodeRecord(std::string_view text);

// A fresh id: 128 bits from getrandom(2), base64url without padding (22
// characters). Fails only when the kernel has no entropy yet (early boot).
std::optional<std::string> newUploadId();
// A fresh name for the files: 128 random bits in hex.
std::string newFileKey();

enum class Admission { admitted, peerFull, allFull, diskFull };

// What the unfinished uploads hold when a new one asks to begin.
struct ResumableLoad {
  std::size_t fromPeer = 0;   // of the asking peer
  std::size_t total = 0;
  std::uint64_t pending = 0;  // bytes announced and not yet stored, all of them
};

// Whether an upload of `size` bytes may begin. The floor counts what every
// unfinished upload still has to write on top of the new one, so uploads
// that each fit cannot together fill the disk. A file system that cannot
// tell its space refuses nothing (as for "/upload").
Admission decideAdmission(const ResumableLoad& load, std::uint64_t size, const std::optional<DiskSpace>& space,
                          const DiskFloor& floor, const ResumableCaps& caps);

// The unfinished uploads. Thread-safe: one lock, held only to copy or
// update an entry, never during file work. An entry is `busy` while one
// request works on it (its creation, an append, its removal); a second
// request meanwhile is refused, so at most one writes the data file.
class ResumableUploads {
 public:
  ResumableUploads(std::chrono::milliseconds expiry, ResumableCaps caps) : expiry_(expiry), caps_(caps) {}

  struct Progress {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
  };

  // An upload found on disk at start-up: offset bytes stored, last append then.
  void restore(ResumableRecord record, std::uint64_t offset, Nanotime lastAppend);

  // Enters the upload (busy, offset 0) when decideAdmission lets it.
  Admission admit(const ResumableRecord& record, const std::optional<DiskSpace>& space, const DiskFloor& floor,
                  Nanotime now);

  // The stored offset of an upload that is there, not expired.
  std::optional<Progress> find(std::string_view id, Nanotime now) const;

  enum class ClaimResult { claimed, notFound, busy, wrongOffset };
  struct Claim {
    ClaimResult result = ClaimResult::notFound;
    Progress progress;       // the stored offset and the size, when found
    ResumableRecord record;  // when claimed
  };
  // Makes the upload busy for one request, if it is found, not busy and
  // (unless `offset` is none) stored up to exactly `offset`.
  Claim claim(std::string_view id, std::optional<std::uint64_t> offset, Nanotime now);

  // Bytes of the running request that arrived (for the desktop's view).
  void moved(std::string_view id, std::uint64_t bytes, Nanotime now);
  // The running request ends: `offset` bytes are stored, `appended` says
  // whether any were added (an append restarts the expiry).
  void release(std::string_view id, std::uint64_t offset, bool appended, Nanotime now);
  // The upload is gone (finished, cancelled, failed to begin).
  void remove(std::string_view id);

  // Takes out every upload, not busy, whose last append lies `expiry` back.
  std::vector<ResumableRecord> takeExpired(Nanotime now);

  // The unfinished uploads as the desktop's transfer view shows them,
  // oldest first, and how many of them moved within kResumableIdle.
  std::vector<IncomingUpload> listing(Nanotime now) const;
  std::size_t active(Nanotime now) const;

  std::chrono::milliseconds expiry() const { return expiry_; }
  const ResumableCaps& caps() const { return caps_; }

 private:
  struct Entry {
    ResumableRecord record;
    std::uint64_t offset = 0;
    std::uint64_t moving = 0;  // bytes of the running request not yet stored
    Nanotime lastAppend{};
    Nanotime lastMove{};
    bool busy = false;
  };
  bool expired(const Entry& e, Nanotime now) const { return !e.busy && now - e.lastAppend >= expiry_; }

  mutable std::mutex mu_;
  std::chrono::milliseconds expiry_;
  ResumableCaps caps_;
  std::map<std::string, Entry, std::less<>> entries_;  // by id
};

}  // namespace flitz::transfer
