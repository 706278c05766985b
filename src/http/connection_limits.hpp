// How many connections the server holds open, overall and per peer address.
//
// Port 5757 is reachable from every device on the network the desktop joins
// (café and hotel Wi-Fi included), so one peer must not be able to use up
// the descriptors everyone else needs. Every accepted connection asks the
// table first; one that is refused is closed at once instead of waiting in
// the listen backlog.
//
// Thread-safety: ConnectionTable is safe to use from any thread; the free
// functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

namespace flitz::http {

// Browsers open up to six connections per host; the companion app runs
// parallel transfers beside its listing polls. 32 leaves room for both and
// still lets a few hundred peers in under the usual 1024 descriptors.
constexpr std::size_t kConnectionsPerPeer = 32;

// Descriptors never handed to connections: the listening and mDNS sockets,
// the configuration file and its temporary file, the log, epoll and the
// pipes of launched children.
constexpr std::size_t kFixedDescriptorReserve = 64;

struct ConnectionCaps {
  std::size_t total = 0;    // open connections, all peers together
  std::size_t perPeer = 0;  // open connections from one peer address
};

// The total cap for a process whose soft RLIMIT_NOFILE is openFileLimit: the
// fixed reserve comes off first, then a quarter of the rest stays free for
// the files that uploads and downloads hold open while they run. Never 0.
std::size_t connectionCapFor(std::uint64_t openFileLimit);

// The address a peer is counted under: an IPv4 peer seen on the dual-stack
// socket as ::ffff:a.b.c.d is the same peer as a.b.c.d.
boost::asio::ip::address peerKey(const boost::asio::ip::address& peer);

enum class Admission {
  admitted,
  peerFull,    // this peer address already holds perPeer connections
  serverFull,  // total connections are at the cap
};

class ConnectionTable {
 public:
  explicit ConnectionTable(ConnectionCaps caps) : caps_(caps) {}

  // Counts the connection in when both caps leave room; otherwise counts
  // nothing and says which cap refused it. Loopback peers count like any
  // other address.
  Admission admit(const boost::asio::ip::address& peer);

  // Counts an admitted connection out. Returns true when a burst of
  // connections has just ended (open connections fell to a quarter of a
  // high-water mark of at least kBurst): the caller may hand freed memory
  // back to the system now. The mark then starts again from what is open.
  bool release(const boost::asio::ip::address& peer);

  std::size_t open() const;
  std::size_t openFrom(const boost::asio::ip::address& peer) const;

  static constexpr std::size_t kBurst = 256;

 private:
  ConnectionCaps caps_;
  mutable std::mutex mu_;
  std::unordered_map<boost::asio::ip::address, std::size_t> perPeer_;
  std::size_t open_ = 0;
  std::size_t highWater_ = 0;
};

}  // namespace flitz::http
