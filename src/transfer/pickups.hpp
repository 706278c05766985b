// Which outbox files a phone has fetched whole ("abgeholt").
//
// A pickup is one complete download of a file: a GET that sent all of it,
// or ranges that one peer (by address) fetched in any number of requests
// and that together cover it, as a phone resuming a broken download does.
// Counts belong to one version of a file: a file replaced under its name
// (another inode, size or modification time) or deleted starts afresh.
//
// Memory is bounded whatever peers send: at most kFiles names, per name at
// most kPeersPerFile peers with partial coverage, per peer at most
// kSpansPerPeer disjoint byte spans. Beyond a bound the stalest state goes
// (the least recently touched name or peer, the smallest span); that can
// only delay a pickup, never invent one.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transfer/listing.hpp"

namespace flitz::transfer {

// A byte span [begin, end) of a file.
struct ByteSpan {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  bool operator==(const ByteSpan&) const = default;
};

// Disjoint, sorted byte spans of one file that one peer has received.
// Pure value type.
class Coverage {
 public:
  // Adds [begin, end), merging with touching or overlapping spans. When
  // more than `maxSpans` disjoint spans would remain, the smallest goes.
  void add(ByteSpan span, std::size_t maxSpans);
  // True when the spans cover [0, size); always true for size 0.
  bool covers(std::uint64_t size) const;
  const std::vector<ByteSpan>& spans() const { return spans_; }

 private:
  std::vector<ByteSpan> spans_;
};

// One version of a file, as fstat/stat tell it apart from a replacement.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  Nanotime modified{};
  bool operator==(const FileIdentity&) const = default;
};

// The identity of an open file or a path; nothing when it cannot be read.
std::optional<FileIdentity> identityOf(int fd);
std::optional<FileIdentity> identityOfPath(const std::string& path);

// JSON: {"name":…,"count":…,"last":"…Z"}
struct Pickup {
  std::string name;
  std::uint64_t count = 0;
  Nanotime last{};
};

// Thread-safe: one lock, held only while the ledger's own state changes.
class PickupLedger {
 public:
  static constexpr std::size_t kFiles = 256;
  static constexpr std::size_t kPeersPerFile = 8;
  static constexpr std::size_t kSpansPerPeer = 32;

  // `peer` has received `spans` of the file `name` (version `file`) whole.
  // True when that completed a pickup (the count went up).
  bool sent(std::string_view name, const FileIdentity& file, std::string_view peer,
            const std::vector<ByteSpan>& spans, Nanotime now);
  // The file under `name` is gone (deleted through the outbox).
  void forget(std::string_view name);
  // Files picked up at least once, the most recent pickup first. Names that
  // `current` no longer finds in the same version are dropped first.
  std::vector<Pickup> pickups(const std::function<std::optional<FileIdentity>(std::string_view)>& current);
  // Changes whenever the list pickups() gives may have changed; a cheap
  // hint for a page that asks for the list only then.
  std::uint64_t version() const;

 private:
  struct PeerProgress {
    std::string peer;
    Coverage got;
  };
  struct FileState {
    std::string name;
    FileIdentity file;
    std::uint64_t count = 0;
    Nanotime last{};
    std::list<PeerProgress> peers;  // most recently touched first
  };
  FileState& touch(std::string_view name, const FileIdentity& file);

  mutable std::mutex mu_;
  std::list<FileState> files_;  // most recently touched first
  std::uint64_t version_ = 0;
};

}  // namespace flitz::transfer
