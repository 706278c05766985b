/*
 * Counts complete downloads per file by merging the byte ranges each peer has received until they
 * cover the file. sent() feeds ranges in, touch() finds or creates the file's entry and resets it
 * when the identity differs, and pickups() checks the counted files against the caller's view
 * before listing them. Files and peers stand in most recently touched order, so evicting from the
 * back drops the stalest.
 */
#include "transfer/pickups.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "core/fs.hpp"

namespace flitz::transfer {
namespace {

std::optional<FileIdentity> fromStat(const struct stat& st) {
  // Anything but a regular file has no identity, so a directory now standing under a counted name
  // reads as a missing file.
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return FileIdentity{
      .device = static_cast<std::uint64_t>(st.st_dev),
      .inode = static_cast<std::uint64_t>(st.st_ino),
      .size = static_cast<std::uint64_t>(st.st_size),
      .modified = Nanotime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)),
  };
}

}  // namespace

// One pass over the sorted spans keeps them sorted and disjoint. With [0,10) and [20,30) stored,
// adding [10,20) first grows to [0,20), then to [0,30), and a single span remains.
void Coverage::add(ByteSpan span, std::size_t maxSpans) {
  if (span.end <= span.begin) return;
  std::vector<ByteSpan> out;
  out.reserve(spans_.size() + 1);
  bool placed = false;
  for (const ByteSpan& s : spans_) {
    if (s.end < span.begin) {
      out.push_back(s);
    } else if (span.end < s.begin) {
      if (!placed) out.push_back(span);
      placed = true;
      out.push_back(s);
    } else {
      // Touching or overlapping: the new span swallows it.
      span.begin = std::min(span.begin, s.begin);
      span.end = std::max(span.end, s.end);
    }
  }
  // Reached unplaced when no stored span lies wholly after the new one, the empty list included.
  if (!placed) out.push_back(span);
  // The span just added can itself be the smallest and go; among equals the one nearest the file's
  // start goes.
  while (out.size() > maxSpans && !out.empty()) {
    auto smallest = std::min_element(out.begin(), out.end(), [](const ByteSpan& a, const ByteSpan& b) {
      return a.end - a.begin < b.end - b.begin;
    });
    out.erase(smallest);
  }
  spans_ = std::move(out);
}

bool Coverage::covers(std::uint64_t size) const {
  if (size == 0) return true;
  // Touching spans are merged, so full coverage always shows in the first span alone: [0,50) and
  // [60,100) do not cover 100.
  return !spans_.empty() && spans_.front().begin == 0 && spans_.front().end >= size;
}

std::optional<FileIdentity> identityOf(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return fromStat(st);
}

std::optional<FileIdentity> identityOfPath(const std::string& path) {
  const auto cpath = core::sysPath(path);
  struct stat st;
  if (!cpath || ::stat(*cpath, &st) != 0) return std::nullopt;
  return fromStat(st);
}

// The caller holds mu_. The returned reference survives later splices, since list nodes do not
// move, but not the erasure of its entry.
PickupLedger::FileState& PickupLedger::touch(std::string_view name, const FileIdentity& file) {
  auto it = std::find_if(files_.begin(), files_.end(), [&](const FileState& f) { return f.name == name; });
  if (it != files_.end()) {
    files_.splice(files_.begin(), files_, it);
    FileState& f = files_.front();
    if (!(f.file == file)) {
      // Another version under the same name: nothing of the old one counts.
      if (f.count > 0) ++version_;
      f = FileState{.name = f.name, .file = file};
    }
    return f;
  }
  // Evicting a file that was never picked up leaves version_ alone, because pickups() would not
  // have listed it.
  if (files_.size() == kFiles) {
    if (files_.back().count > 0) ++version_;
    files_.pop_back();
  }
  files_.push_front(FileState{.name = std::string(name), .file = file});
  return files_.front();
}

bool PickupLedger::sent(std::string_view name, const FileIdentity& file, std::string_view peer,
                        const std::vector<ByteSpan>& spans, Nanotime now) {
  std::lock_guard lock(mu_);
  FileState& f = touch(name, file);
  auto it = std::find_if(f.peers.begin(), f.peers.end(), [&](const PeerProgress& p) { return p.peer == peer; });
  if (it != f.peers.end()) {
    f.peers.splice(f.peers.begin(), f.peers, it);
  } else {
    if (f.peers.size() == kPeersPerFile) f.peers.pop_back();
    f.peers.push_front(PeerProgress{.peer = std::string(peer)});
  }
  Coverage& got = f.peers.front().got;
  // Ends are clamped to the file's size; a span starting at or beyond it turns empty and add()
  // ignores it. An empty file counts as complete on every call, even without spans.
  for (const ByteSpan& s : spans) got.add({s.begin, std::min(s.end, file.size)}, kSpansPerPeer);
  if (!got.covers(file.size)) return false;
  // One pickup per complete copy: the next one starts from nothing.
  f.peers.pop_front();
  ++f.count;
  f.last = now;
  ++version_;
  return true;
}

void PickupLedger::forget(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(files_.begin(), files_.end(), [&](const FileState& f) { return f.name == name; });
  if (it == files_.end()) return;
  if (it->count > 0) ++version_;
  files_.erase(it);
}

std::vector<Pickup> PickupLedger::pickups(
    const std::function<std::optional<FileIdentity>(std::string_view)>& current) {
  // The file system is asked without the lock held; a file replaced in the
  // meantime is caught by the next call.
  std::vector<std::pair<std::string, FileIdentity>> picked;
  {
    std::lock_guard lock(mu_);
    for (const FileState& f : files_) {
      if (f.count > 0) picked.emplace_back(f.name, f.file);
    }
  }
  std::vector<std::string> gone;
  for (const auto& [name, file] : picked) {
    const auto now = current(name);
    if (!now || !(*now == file)) gone.push_back(name);
  }
  std::vector<Pickup> out;
  std::lock_guard lock(mu_);
  for (auto it = files_.begin(); it != files_.end();) {
    if (std::find(gone.begin(), gone.end(), it->name) != gone.end()) {
      // Only the version that was checked goes; a newer one stays.
      const auto was = std::find_if(picked.begin(), picked.end(), [&](const auto& p) { return p.first == it->name; });
      // sent() may have reset this entry while the lock was free, hence the second comparison of
      // identities.
      if (was != picked.end() && was->second == it->file) {
        if (it->count > 0) ++version_;
        it = files_.erase(it);
        continue;
      }
    }
    // A file first picked up during the check is listed too, without having been checked in this
    // call.
    if (it->count > 0) out.push_back(Pickup{.name = it->name, .count = it->count, .last = it->last});
    ++it;
  }
  std::sort(out.begin(), out.end(), [](const Pickup& a, const Pickup& b) { return a.last > b.last; });
  return out;
}

std::uint64_t PickupLedger::version() const {
  std::lock_guard lock(mu_);
  return version_;
}

}  // namespace flitz::transfer
