// How many connections the server holds open, overall and per peer, and
// which one makes room when the table is full.
//
// Port 5757 is reachable from every device on the network the desktop joins
// (café and hotel Wi-Fi included), so one machine must not be able to use
// up the descriptors everyone else needs. Every accepted connection asks the
// table first. A peer at its own cap is refused (closed at once instead of
// waiting in the listen backlog); when the whole table is full, the
// connection that has waited longest for its next request is closed to make
// room (keep-alive connections are cheap for a client to open again), and
// only a table without an idle connection refuses the newcomer.
//
// The table counts descriptors, not just connections: a connection that
// holds a file open for a download or an upload counts twice while it does,
// so transfers push idle connections out instead of running the process
// into "Too many open files".
//
// Thread-safety: ConnectionTable is safe to use from any thread; the free
// functions are pure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "http/peer_key.hpp"

namespace flitz::http {

// Browsers open up to six connections per host; the companion app runs
// parallel transfers beside its listing polls. 32 leaves room for both and
// still lets many peers in.
constexpr std::size_t kConnectionsPerPeer = 32;

// The most descriptors the table hands out, whatever the descriptor limit:
// a household or an office floor brings tens of phones with a handful of
// connections each, so a few thousand is far above real use and keeps the
// memory of a full table in the low megabytes.
constexpr std::size_t kMaxConnections = 4096;

// Descriptors never handed to connections: the listening and mDNS sockets,
// the configuration file and its temporary file, the log, epoll and the
// pipes of launched children.
constexpr std::size_t kFixedDescriptorReserve = 64;

// Slots only loopback peers may take: the desktop's own window and the
// `send` command still get in when the network has filled the table and
// nothing in it is idle.
constexpr std::size_t kLoopbackReserve = 8;

struct ConnectionCaps {
  std::size_t total = 0;    // descriptors: open connections plus the files they hold
  std::size_t perPeer = 0;  // open connections from one peer (see admissionKey)
  std::size_t loopbackReserve = 0;  // part of total that only loopback peers may take
};

// The total cap for a process whose soft RLIMIT_NOFILE is openFileLimit:
// the fixed reserve comes off first; half of the rest, since every
// connection may hold one file while it transfers; at most kMaxConnections.
// Never 0.
std::size_t connectionCapFor(std::uint64_t openFileLimit);

// All caps for that limit: connectionCapFor, kConnectionsPerPeer, and the
// loopback reserve (kLoopbackReserve, at most a quarter of the total).
ConnectionCaps connectionCapsFor(std::uint64_t openFileLimit);

// The key the per-peer cap counts under. IPv4: the address (peerKey). IPv6:
// its /64 with the scope kept, since one machine is handed a whole /64 (by
// SLAAC, privacy addresses or on a link-local network without a router) and
// may use any number of addresses from it.
boost::asio::ip::address admissionKey(const boost::asio::ip::address& peer);

enum class Admission {
  admitted,
  peerFull,    // this peer already holds perPeer connections
  serverFull,  // the table is full and no connection in it is idle
};

// What the table holds when a connection asks to come in.
struct TableLoad {
  std::size_t used = 0;      // descriptors counted: connections and their files
  std::size_t fromPeer = 0;  // connections under the newcomer's admission key
  std::size_t idle = 0;      // connections waiting for their next request
};

// The decision for a newcomer, and how many idle connections must be closed
// first to make room for it (0 unless admitted).
struct AdmissionDecision {
  Admission result = Admission::serverFull;
  std::size_t evict = 0;
};

// Pure: the per-peer cap first (closing someone else's connection would
// not help against one greedy peer), then the total less the loopback
// reserve (all of it for a loopback peer), then eviction of idle
// connections when enough of them free the room.
AdmissionDecision decideAdmission(const ConnectionCaps& caps, const TableLoad& load, bool loopback);

using ConnectionId = std::uint64_t;
using Clock = std::chrono::steady_clock;

class ConnectionTable {
 public:
  explicit ConnectionTable(ConnectionCaps caps) : caps_(caps) {}

  // Closes a connection chosen to make room. Called outside the table's
  // lock, from the thread that admits the newcomer; it must only hand the
  // work to the connection's own executor.
  using Closer = std::function<void()>;

  struct Ticket {
    Admission result = Admission::serverFull;
    ConnectionId id = 0;          // valid when admitted
    std::vector<Closer> evicted;  // call these: the connections that made room
  };

  // Counts the connection in when there is room, making room by dropping
  // the longest-idle connections from the table when it is full; otherwise
  // counts nothing and says which cap refused it. A connection comes in
  // idle (it has not sent its first request). closer is kept for the case
  // that this connection is later chosen to make room.
  Ticket admit(const boost::asio::ip::address& peer, Closer closer, Clock::time_point now);

  // The connection waits for its next request (idle) or serves one (busy).
  // busy() returns false when the connection was chosen to make room in the
  // meantime: it must close without reading the request.
  void idle(ConnectionId id, Clock::time_point now);
  bool busy(ConnectionId id);

  // A download or upload of this connection holds a file open / has closed
  // it; either way it counts against the total.
  void fileOpened(ConnectionId id);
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
  std::size_t openFrom(const boost::asio::ip::address& peer) const;

  static constexpr std::size_t kBurst = 256;

 private:
  struct Entry {
    boost::asio::ip::address key;
    Clock::time_point idleSince;
    bool idle = true;
    std::size_t files = 0;
    Closer closer;
  };

  // Drops the entry from every count; the caller holds mu_.
  void forget(std::unordered_map<ConnectionId, Entry>::iterator it);

  ConnectionCaps caps_;
  mutable std::mutex mu_;
  std::unordered_map<ConnectionId, Entry> entries_;
  std::unordered_map<boost::asio::ip::address, std::size_t> perPeer_;
  // Idle connections, longest idle first; ties go to the older connection.
  std::set<std::pair<Clock::time_point, ConnectionId>> idle_;
  ConnectionId next_ = 1;
  std::size_t files_ = 0;
  std::size_t highWater_ = 0;
};

}  // namespace flitz::http
