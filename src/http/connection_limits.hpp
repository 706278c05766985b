// How many descriptors the server's connections hold, overall and per peer,
// and which connection makes room when the table is full.
//
// Port 5757 is reachable from every device on the network the desktop joins
// (café and hotel Wi-Fi included), so one machine must not be able to use
// up the descriptors everyone else needs, however many addresses it takes.
// Every accepted connection asks the table first, and so does every
// transfer before it opens its file: the table counts descriptors (a
// connection's socket and the file it holds), overall and per peer.
//
// - A peer (admissionKey: an IPv4 address, an IPv6 /64) holds at most
//   perPeer descriptors; past that it is refused at once.
// - Under pressure (at least three quarters of the total used) an IPv4
//   /24 is one peer as well, with half the total as its budget: any LAN
//   machine may answer for unused addresses of its /24, so "per address"
//   alone is no limit. While the table has room, phones that share a /24
//   are never limited by it.
// - A LAN peer never takes descriptors beyond `total`; loopbackReserve more
//   are kept for loopback peers alone (the desktop's window, `senden`), and
//   nothing a LAN peer holds, file or socket, can take them.
// - A newcomer that finds no room (or whose /24 is over its budget under
//   pressure) comes in only when a connection can be closed for it
//   (chooseVictims): one of the peers (or /24s) that hold the most, idle
//   first, then the one with the least progress lately. A connection that
//   moves at a real transfer's speed and a loopback peer's busy connection
//   are never closed, nor one of a peer holding less than the newcomer
//   will, nor a busy one of an equal peer that moves at a minimum rate.
//   The same holds for a transfer's file.
//
// Thread-safety: ConnectionTable is safe to use from any thread; Progress
// is written by one connection's task and read by any; the free functions
// are pure.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "http/peer_key.hpp"

namespace flitz::http {

using Clock = std::chrono::steady_clock;

// Descriptors one peer may hold: browsers open up to six connections per
// host, the companion app runs parallel transfers (each a socket and a
// file) beside its listing polls. 32 leaves room for both and still lets
// many peers in.
constexpr std::size_t kDescriptorsPerPeer = 32;

// The most descriptors the table hands out, whatever the descriptor limit:
// a household or an office floor brings tens of phones with a handful of
// connections each, so a few thousand is far above real use and keeps the
// memory of a full table in the low megabytes.
constexpr std::size_t kMaxConnections = 4096;

// Descriptors never handed to connections: the listening and mDNS sockets,
// the configuration file and its temporary file, the log, epoll and the
// pipes of launched children.
constexpr std::size_t kFixedDescriptorReserve = 64;

// Descriptors only loopback peers may take: the desktop's own window and
// the `send` command still get in when the network has filled the table
// and nothing in it can be closed.
constexpr std::size_t kLoopbackReserve = 8;

// A busy connection that moved at least this much a second lately is a
// real transfer (a phone on poor Wi-Fi still manages several times this)
// and is never closed to make room.
constexpr std::uint64_t kSparedRate = 32 * 1024;

// Below this a busy connection is slow enough to be closed for a newcomer
// holding as much as its peer: the minimum rate a body must keep anyway.
constexpr std::uint64_t kSlowRate = 1024;

// An idle connection that has waited this long is more likely forgotten
// than about to carry the next request of a page.
constexpr Clock::duration kSettledIdle = std::chrono::seconds(5);

struct ConnectionCaps {
  std::size_t total = 0;    // descriptors LAN and loopback peers share
  std::size_t perPeer = 0;  // descriptors under one admission key
  std::size_t loopbackReserve = 0;  // beyond total, for loopback peers only
};

// The descriptors a process whose soft RLIMIT_NOFILE is openFileLimit may
// spend on connections: the fixed reserve comes off first; half of the
// rest, since every connection may hold one file while it transfers; at
// most kMaxConnections. Never 0.
std::size_t connectionCapFor(std::uint64_t openFileLimit);

// All caps for that limit: the loopback reserve (kLoopbackReserve, at most
// a quarter) is taken from connectionCapFor, the rest is the total;
// kDescriptorsPerPeer.
ConnectionCaps connectionCapsFor(std::uint64_t openFileLimit);

// The key the per-peer budget counts under. IPv4: the address (peerKey).
// IPv6: its /64 with the scope kept, since one machine is handed a whole
// /64 (by SLAAC, privacy addresses or on a link-local network without a
// router) and may use any number of addresses from it.
boost::asio::ip::address admissionKey(const boost::asio::ip::address& peer);

// The key of the budget that applies under pressure: an IPv4 address's
// /24; otherwise admissionKey.
boost::asio::ip::address groupKey(const boost::asio::ip::address& peer);

// Under pressure: at least three quarters of the total is used.
bool underPressure(const ConnectionCaps& caps, std::size_t used);

// What a /24 may hold under pressure before its newcomers must make room.
std::size_t groupBudget(const ConnectionCaps& caps);

enum class Admission {
  admitted,
  peerFull,    // this peer already holds perPeer descriptors
  serverFull,  // no room, and nothing could be closed for it
};

// What the table holds when a descriptor is asked for.
struct TableLoad {
  std::size_t used = 0;       // descriptors counted: connections and their files
  std::size_t fromPeer = 0;   // descriptors under the asker's admission key
  std::size_t fromGroup = 0;  // descriptors under its groupKey
};

// The decision for one more descriptor: admitted once `evict` connections
// have been closed for it (chooseVictims; when fewer can be, it is
// serverFull after all).
struct AdmissionDecision {
  Admission result = Admission::serverFull;
  std::size_t evict = 0;
};

// Pure: the per-peer budget first (closing someone else's connection would
// not help against one greedy peer), then the total (with the reserve for a
// loopback peer): what it lacks must be closed first; under pressure a
// LAN peer whose /24 holds its budget must make room for itself (one).
AdmissionDecision decideAdmission(const ConnectionCaps& caps, const TableLoad& load, bool loopback);

// One connection the table might close to make room.
struct Candidate {
  std::uint64_t id = 0;
  bool idle = false;
  bool loopback = false;
  bool sameKey = false;    // the asker's own admission key
  bool sameGroup = false;  // the asker's /24 (or key)
  Clock::time_point since{};  // idle: since when; busy: since when it serves
  std::uint64_t recent = 0;   // busy: bytes moved in about the last window
  std::size_t holderPeer = 0;   // descriptors its admission key holds
  std::size_t holderGroup = 0;  // descriptors its groupKey holds
  bool fresh = false;  // idle since it was admitted: no request read yet
};

// What the asker will hold once it has the descriptor.
struct Asker {
  std::size_t peer = 0;
  std::size_t group = 0;
};

// Pure: up to `count` candidates to close, in order. Never a loopback
// peer's busy one or one that moves at kSparedRate or more (measured over
// the time it has served, between a second and `window`). Else its own
// connections may go (same key); of others, those whose holder holds more
// than the asker will (same /24: the addresses compared, otherwise the
// /24s), and of an equal holder an idle one or one slower than kSlowRate.
// Of these: the heaviest /24 first, then the heaviest peer in it; its
// connections idle kSettledIdle or longer, then busy ones, then those idle
// only just; the longest idle, or the least progress. Reorders candidates.
std::vector<std::uint64_t> chooseVictims(std::span<Candidate> candidates, const Asker& asker,
                                         std::size_t count, Clock::time_point now,
                                         Clock::duration window);

// How much a busy connection moved lately: written by its task as bytes
// move, read by the table when it chooses whom to close. Two half-window
// slots; relaxed atomics, since a stale figure only changes the order of
// an eviction.
class Progress {
 public:
  explicit Progress(Clock::duration window) : half_(window / 2) {}
  void moved(std::uint64_t bytes, Clock::time_point now);
  // Bytes moved in between the last half window and the last window.
  std::uint64_t recent(Clock::time_point now) const;

 private:
  const Clock::duration half_;
  std::atomic<Clock::rep> slotStart_{0};
  std::atomic<std::uint64_t> current_{0};
  std::atomic<std::uint64_t> previous_{0};
};

using ConnectionId = std::uint64_t;

// One of the peers that hold the most, for the log line of a full table.
struct Holder {
  boost::asio::ip::address address;  // an address, or the first of its /24 or /64
  unsigned prefix = 0;               // 32 or 128: one peer; 24 or 64: a group
  std::size_t descriptors = 0;
};

// The table had to close connections for a LAN peer: how full it was and
// who holds the most, for one log line. Empty `top`: nothing to report.
struct Crowd {
  std::size_t used = 0;
  std::vector<Holder> top;
};

class ConnectionTable {
 public:
  explicit ConnectionTable(ConnectionCaps caps, Clock::duration window = std::chrono::seconds(30))
      : caps_(caps), window_(window) {}

  // Closes a connection chosen to make room. Called outside the table's
  // lock, from the thread that admits the newcomer; it must only hand the
  // work to the connection's own executor.
  using Closer = std::function<void()>;

  struct Ticket {
    Admission result = Admission::serverFull;
    ConnectionId id = 0;          // valid when admitted
    std::vector<Closer> evicted;  // call these: the connections that made room
    // Connections had to be closed for a LAN peer: at most once per
    // kCrowdReportGap.
    Crowd crowd;
  };

  // Counts the connection in when there is room, closing connections to
  // make room as decideAdmission and chooseVictims say; otherwise counts
  // nothing and says which cap refused it. A connection comes in idle (it
  // has not sent its first request). closer is kept for the case that this
  // connection is later chosen to make room; progress (may be null: no
  // progress) is what the connection publishes while it serves; it must
  // stay valid until release(id).
  Ticket admit(const boost::asio::ip::address& peer, Closer closer, Clock::time_point now,
               const Progress* progress = nullptr);

  // The connection waits for its next request (idle) or serves one (busy).
  // busy() returns false when the connection was chosen to make room in the
  // meantime: it must close without reading the request.
  void idle(ConnectionId id, Clock::time_point now);
  bool busy(ConnectionId id, Clock::time_point now = Clock::now());

  // A transfer of this connection wants to open a file: counted (granted)
  // as admit() would count one more connection of its peer, possibly
  // closing others; crowd as in Ticket. fileClosed gives it back.
  struct FileTicket {
    bool granted = false;
    std::vector<Closer> evicted;
    Crowd crowd;
  };
  FileTicket openFile(ConnectionId id, Clock::time_point now = Clock::now());
  void fileClosed(ConnectionId id);

  // Counts a connection out (with any files it still counts). Returns true
  // when a burst of connections has just ended (open connections fell to a
  // quarter of a high-water mark of at least kBurst): the caller may hand
  // freed memory back to the system now. The mark then starts again from
  // what is open. A connection that was evicted counts nothing here.
  bool release(ConnectionId id);

  // The connections idle since idleBefore or earlier leave the table as
  // if chosen to make room (call their closers); one sweep keeps the idle
  // limit for every connection instead of a timer each. next: when the
  // longest-idle of those left began to wait, if any is idle.
  struct Expired {
    std::vector<Closer> closers;
    std::optional<Clock::time_point> next;
  };
  Expired expireIdle(Clock::time_point idleBefore);

  const ConnectionCaps& caps() const { return caps_; }
  std::size_t open() const;  // connections
  std::size_t used() const;  // connections plus their files
  std::size_t heldBy(const boost::asio::ip::address& peer) const;  // descriptors of its key

  static constexpr std::size_t kBurst = 256;
  static constexpr Clock::duration kCrowdReportGap = std::chrono::minutes(1);
  static constexpr std::size_t kCrowdShown = 3;  // groups and peers each

 private:
  // Ordered for size: the table holds one per connection.
  struct Entry {
    boost::asio::ip::address key;  // admissionKey; its groupKey is computed when needed
    bool loopback = false;
    bool idle = true;
    bool fresh = true;  // no request read yet
    Clock::time_point since;  // idle: since when; busy: since when
    std::size_t files = 0;
    Closer closer;
    const Progress* progress = nullptr;
  };
  using Entries = std::unordered_map<ConnectionId, Entry>;

  // The caller holds mu_ in all of these.
  void forget(Entries::iterator it);
  void count(const Entry& e, std::ptrdiff_t delta);
  // Decides one more descriptor for this key/group, closing what the
  // decision asks for (moved into evicted); `self` is never closed.
  Admission grant(const boost::asio::ip::address& key, const boost::asio::ip::address& group,
                  bool loopback, ConnectionId self, Clock::time_point now,
                  std::vector<Closer>& evicted, Crowd& crowd);
  Crowd crowd(Clock::time_point now);
  std::size_t usedLocked() const { return entries_.size() + files_; }

  ConnectionCaps caps_;
  Clock::duration window_;
  mutable std::mutex mu_;
  Entries entries_;
  std::unordered_map<boost::asio::ip::address, std::size_t> perPeer_;   // descriptors
  std::unordered_map<boost::asio::ip::address, std::size_t> perGroup_;  // descriptors
  // Idle connections, longest idle first; ties go to the older connection.
  std::set<std::pair<Clock::time_point, ConnectionId>> idle_;
  ConnectionId next_ = 1;
  std::size_t files_ = 0;
  std::size_t highWater_ = 0;
  std::vector<Candidate> scratch_;  // grant()'s candidates, reused
  std::optional<Clock::time_point> lastCrowd_;
};

}  // namespace flitz::http
