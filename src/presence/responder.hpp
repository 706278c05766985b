// A multicast DNS responder (RFC 6762) that publishes one DNS-SD service
// instance (RFC 6763) until it is withdrawn.
//
// registerService sets up the sockets and returns; probing (two probes,
// each followed by a random 0-249 ms pause) and announcing (twice, 1 s then
// 2 s apart) continue on a thread of the responder, and a second thread
// answers queries on both sockets. The records and answer rules are those of
// service_records.hpp (answerQuery). What goes out on an interface, replies,
// announcements and goodbyes alike, names only that interface's addresses
// (announcedAddresses) in A and AAAA, and in the TXT "ip=" (txtForInterface).
// A query from a source port other than 5353 is a legacy unicast query
// (RFC 6762 section 6.7): answered only by unicast, to its source address
// and port (answerLegacyQuery), under the one-a-second unicast limit.
//
// What a peer can make it send or do is bounded (query_policy.hpp): a
// datagram whose source is not on the link it arrived on is ignored, and
// so is one beyond its source's byte budget; only what concerns our names
// is decoded. Each query gets at most one unicast reply, to its source, and
// one multicast reply, to both groups on the interface it arrived on; a
// destination gets at most one unicast reply a second (the rest are
// multicast), and a record is multicast in answer at most once per second
// per interface. Datagrams over 9000 bytes are dropped.
//
// Responses from other hosts are watched (defence.hpp): one that gives our
// unique records other data, or our own records a short TTL or a goodbye,
// has the announcement sent again on the interface it came in on, at once
// and once more after the caches' one-second grace, at most once a second.
// So does a response that goes unread (beyond its sender's budget, or with
// too many names at ours): it might hide a forged record. The first
// conflict is logged; the name is never changed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/result.hpp"
#include "presence/interfaces.hpp"

namespace flitz::presence {

struct ServiceRegistration {
  std::string instanceName;  // sent as one label (see instanceLabel)
  std::string serviceType;   // e.g. "_flitzbox._tcp"
  std::string domain;        // e.g. "local."
  std::uint16_t port = 0;
  std::vector<std::string> txt;         // in wire order
  std::vector<std::string> interfaces;  // names; empty means all
  // Called on the receive thread for every query that arrives from another
  // host on the link (its source is none of our addresses): proof that
  // multicast from other devices reaches this machine. May be empty.
  std::function<void()> onPeerQuery;
};

// The error texts are the ones the program logs after
// "Bonjour nicht verfügbar: ".
enum class ResponderError {
  noHostName = 1,         // "Could not determine host"
  noAddresses,            // "Could not determine host IP addresses"
  noSupportedInterface,   // "No supported interface"
};

const std::error_category& responderCategory();
std::error_code make_error_code(ResponderError e);

// Receives the responder's own log lines: one per address family that cannot
// be used (naming the family and the cause) and one per message that cannot
// be encoded. Called from any of the responder's threads.
using ResponderLog = std::function<void(std::string_view)>;

class Responder {
 public:
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();  // withdraws if withdraw() was not called

  // Stops probing, announcing and answering, then sends the goodbye (every
  // record with TTL 0) once on every interface and family, closes the
  // sockets and returns after both threads have ended. Nothing of this
  // announcement is sent afterwards. Idempotent; not to be called from two
  // threads at once.
  void withdraw();

  struct Impl;
  explicit Responder(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Errors, checked in this order: noHostName when gethostname fails or is
// empty; noAddresses when no up, multicast-capable interface (of those
// named) has a usable address; noSupportedInterface when neither the IPv4
// nor the IPv6 socket can bind port 5353 (shared with other responders via
// SO_REUSEADDR/SO_REUSEPORT) and join its group on at least one interface.
Result<std::unique_ptr<Responder>> registerService(
    const ServiceRegistration& registration, ResponderLog log);

// The parts of registerService below the system calls, for tests and tools:
// the same as above with the host name and interface list given.
Result<std::unique_ptr<Responder>> registerService(
    const ServiceRegistration& registration, std::string_view hostName,
    const std::vector<InterfaceRecord>& interfaces, ResponderLog log);

}  // namespace flitz::presence

namespace std {
template <>
struct is_error_code_enum<flitz::presence::ResponderError> : true_type {};
}  // namespace std
