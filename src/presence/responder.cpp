#include "presence/responder.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/unique_fd.hpp"
#include "presence/defence.hpp"
#include "presence/query_policy.hpp"
#include "presence/service_records.hpp"

namespace flitz::presence {
namespace {

constexpr std::uint16_t kMdnsPort = 5353;
constexpr const char* kGroupV4 = "224.0.0.251";
constexpr const char* kGroupV6 = "ff02::fb";

class ResponderCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "presence.responder"; }
  std::string message(int ev) const override {
    switch (static_cast<ResponderError>(ev)) {
      case ResponderError::noHostName: return "Could not determine host";
      case ResponderError::noAddresses: return "Could not determine host IP addresses";
      case ResponderError::noSupportedInterface: return "No supported interface";
    }
    return "unknown responder error";
  }
};

using core::UniqueFd;

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool setInt(int fd, int level, int option, int value) {
  return setsockopt(fd, level, option, &value, sizeof value) == 0;
}

int bindMdnsPort(int fd, int family) {
  if (family == AF_INET) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kMdnsPort);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  setInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(kMdnsPort);
  addr.sin6_addr = in6addr_any;
  return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

// Joins the family's mDNS group on each interface; returns how many
// joined, with the cause of the last refusal in lastError.
int joinGroup(int fd, int family, const std::vector<NetInterface>& interfaces, std::string& lastError) {
  int joined = 0;
  for (const auto& iface : interfaces) {
    int rc;
    if (family == AF_INET) {
      ip_mreqn req{};
      inet_pton(AF_INET, kGroupV4, &req.imr_multiaddr);
      req.imr_ifindex = static_cast<int>(iface.index);
      rc = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req);
    } else {
      ipv6_mreq req{};
      inet_pton(AF_INET6, kGroupV6, &req.ipv6mr_multiaddr);
      req.ipv6mr_interface = iface.index;
      rc = setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &req, sizeof req);
    }
    if (rc == 0) {
      ++joined;
    } else {
      lastError = errnoText(iface.name.c_str());
    }
  }
  return joined;
}

// One socket per family on port 5353, shared with any other responder on
// the machine (avahi-daemon, a browser's own stack) through SO_REUSEADDR and
// SO_REUSEPORT; multicast datagrams reach every socket bound this way.
// The family is unusable when the socket cannot be bound or cannot join its
// group on any interface; the cause is logged and an empty fd returned.
UniqueFd openSocket(int family, const std::vector<NetInterface>& interfaces,
                    const ResponderLog& log) {
  const char* familyName = family == AF_INET ? "IPv4" : "IPv6";
  auto unusable = [&](const std::string& cause) {
    if (log) log("mDNS über " + std::string(familyName) + " nicht nutzbar: " + cause);
    return UniqueFd();
  };

  UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return unusable(errnoText("Socket"));
  setInt(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1);
  setInt(fd.get(), SOL_SOCKET, SO_REUSEPORT, 1);

  const int bound = bindMdnsPort(fd.get(), family);
  if (bound != 0) return unusable(errnoText("Port 5353"));

  // RFC 6762 section 11: link-local multicast goes out with TTL / hop limit
  // 255. Packet info tells which interface a query came in on.
  if (family == AF_INET) {
    setInt(fd.get(), IPPROTO_IP, IP_PKTINFO, 1);
    setInt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, 255);
    setInt(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, 1);
  } else {
    setInt(fd.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
    setInt(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255);
    setInt(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1);
  }

  std::string lastError = "keine Schnittstelle";
  const int joined = joinGroup(fd.get(), family, interfaces, lastError);
  if (joined == 0) {
    return unusable(std::string("Gruppe ") + (family == AF_INET ? kGroupV4 : kGroupV6) +
                    " nicht beigetreten: " + lastError);
  }
  return fd;
}

// Sends one datagram out of interface `ifindex` (0: let routing choose).
// The interface goes in a packet-info control message rather than
// IP_MULTICAST_IF, so the two threads that send never race on socket state.
void sendOn(int fd, const std::vector<std::uint8_t>& bytes, const sockaddr* to,
            socklen_t toLength, unsigned ifindex) {
  iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to);
  msg.msg_namelen = toLength;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  if (ifindex != 0) {
    msg.msg_control = control;
    cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
    if (to->sa_family == AF_INET) {
      msg.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_ifindex = static_cast<int>(ifindex);
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
    } else {
      msg.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
      in6_pktinfo info{};
      info.ipi6_ifindex = ifindex;
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
  }
  // A message that cannot be sent on some interface is skipped there.
  (void)::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// One datagram as it came in.
struct Arrival {
  std::size_t size = 0;
  unsigned ifindex = 0;  // the interface it came in on, from packet info
  sockaddr_storage from{};
  socklen_t fromLength = 0;
};

struct Sender {
  SourceAddress address;
  std::uint16_t port = 0;
};

unsigned arrivalInterface(msghdr& msg) {
  unsigned ifindex = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      ifindex = static_cast<unsigned>(info.ipi_ifindex);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      ifindex = info.ipi6_ifindex;
    }
  }
  return ifindex;
}

// Reads one datagram into buffer without waiting; nothing when none is
// there or it did not fit (and so arrived truncated).
std::optional<Arrival> receiveDatagram(int fd, std::vector<std::uint8_t>& buffer) {
  Arrival arrival;
  iovec iov{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[256];
  msghdr msg{};
  msg.msg_name = &arrival.from;
  msg.msg_namelen = sizeof arrival.from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t got = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  if (got <= 0 || (msg.msg_flags & MSG_TRUNC)) return std::nullopt;
  arrival.size = static_cast<std::size_t>(got);
  arrival.fromLength = msg.msg_namelen;
  arrival.ifindex = arrivalInterface(msg);
  return arrival;
}

std::optional<Sender> senderOf(const sockaddr_storage& from) {
  Sender sender;
  if (from.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&from);
    Ipv4 a;
    std::memcpy(a.data(), &in->sin_addr, 4);
    sender.address = a;
    sender.port = ntohs(in->sin_port);
  } else if (from.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&from);
    Ipv6 a;
    std::memcpy(a.data(), &in6->sin6_addr, 16);
    sender.address = a;
    sender.port = ntohs(in6->sin6_port);
  } else {
    return std::nullopt;
  }
  return sender;
}

}  // namespace

const std::error_category& responderCategory() {
  static const ResponderCategory category;
  return category;
}

std::error_code make_error_code(ResponderError e) {
  return {static_cast<int>(e), responderCategory()};
}

struct Responder::Impl {
  ResponderLog log;
  std::function<void()> onPeerQuery;
  std::vector<NetInterface> interfaces;
  // What is said on each interface, in the order of `interfaces`: the same
  // names everywhere, but only that interface's addresses in A, AAAA and
  // the TXT "ip=" (RFC 6762 section 6.2).
  std::vector<ServiceRecords> linkRecords;
  UniqueFd v4;
  UniqueFd v6;
  UniqueFd wake;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;  // guarded by mu
  bool withdrawn = false;
  std::thread announcer;
  std::thread receiver;
  dns::DecodeFilter filter;  // our names, fixed at registration
  // Used by the receiver thread only:
  MulticastLimiter limiter;
  UnicastLimiter unicastLimiter;
  SourceBudget budget;
  DefenceSchedule defence;
  bool conflictLogged = false;

  std::optional<std::vector<std::uint8_t>> encode(const dns::Message& m, const char* what) {
    auto bytes = dns::encodeMessage(m);
    if (!bytes) {
      if (log) log(std::string("mDNS: ") + what + " nicht kodierbar: " + bytes.error().message());
      return std::nullopt;
    }
    return std::move(*bytes);
  }

  void sendMulticast(const std::vector<std::uint8_t>& bytes, unsigned ifindex) {
    if (v4) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kMdnsPort);
      inet_pton(AF_INET, kGroupV4, &to.sin_addr);
      sendOn(v4.get(), bytes, reinterpret_cast<sockaddr*>(&to), sizeof to, ifindex);
    }
    if (v6) {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(kMdnsPort);
      inet_pton(AF_INET6, kGroupV6, &to.sin6_addr);
      to.sin6_scope_id = ifindex;
      sendOn(v6.get(), bytes, reinterpret_cast<sockaddr*>(&to), sizeof to, ifindex);
    }
  }

  // The records of interface `ifindex`; nullptr for one that is not ours.
  const ServiceRecords* recordsOn(unsigned ifindex) const {
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
      if (interfaces[i].index == ifindex) return &linkRecords[i];
    }
    return nullptr;
  }

  // Sends on every interface what `make` builds from that interface's records.
  void sendEverywhere(dns::Message (*make)(const ServiceRecords&), const char* what) {
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
      if (auto bytes = encode(make(linkRecords[i]), what)) sendMulticast(*bytes, interfaces[i].index);
    }
  }

  // Waits, returning false at once when the announcement is withdrawn.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }

  bool stopRequested() {
    std::lock_guard lock(mu);
    return stopping;
  }

  void announceLoop() {
    std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> probePause(0, 249);
    for (int i = 0; i < 2; ++i) {
      if (stopRequested()) return;
      sendEverywhere(probeMessage, "Probe");
      if (!pause(std::chrono::milliseconds(probePause(random)))) return;
    }
    // RFC 6762 section 8.3: at least two announcements, one second apart,
    // the interval at least doubling.
    for (int i = 0; i < 2; ++i) {
      if (stopRequested()) return;
      sendEverywhere(announcementMessage, "Ankündigung");
      if (!pause(std::chrono::seconds(i == 0 ? 1 : 2))) return;
    }
  }

  void receiveLoop() {
    // RFC 6762 section 17: no mDNS message exceeds 9000 bytes. A longer
    // datagram arrives truncated and is dropped unread, which also caps what
    // one datagram can make the decoder do.
    std::vector<std::uint8_t> buffer(dns::kMaxMessageSize);
    for (;;) {
      pollfd fds[3] = {{wake.get(), POLLIN, 0}, {v4.get(), POLLIN, 0}, {v6.get(), POLLIN, 0}};
      int n = ::poll(fds, 3, pollTimeout());
      if (n < 0) {
        if (errno == EINTR) continue;
        // The announcement stays up but nothing answers queries any more;
        // say so rather than fall silent.
        if (log) log(std::string("mDNS: Empfang beendet: ") + std::strerror(errno));
        return;
      }
      if (fds[0].revents != 0) return;
      for (int i = 1; i < 3; ++i) {
        if (fds[i].fd >= 0 && (fds[i].revents & POLLIN)) receiveOne(fds[i].fd, buffer);
      }
      defendDue();
    }
  }

  // Milliseconds until the next defence is due, -1 (for ever) when none is.
  int pollTimeout() const {
    auto next = defence.nextDue();
    if (!next) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - DefenceSchedule::Clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
  }

  void defendDue() {
    auto due = defence.due(DefenceSchedule::Clock::now());
    if (due.empty()) return;
    for (unsigned ifindex : due) {
      const ServiceRecords* records = recordsOn(ifindex);
      if (!records) continue;
      if (auto bytes = encode(announcementMessage(*records), "Ankündigung")) sendMulticast(*bytes, ifindex);
    }
  }

  void logConflict(const SourceAddress& source, const dns::Name& name) {
    if (conflictLogged || !log) return;
    conflictLogged = true;
    char text[INET6_ADDRSTRLEN] = {};
    if (const auto* v4 = std::get_if<Ipv4>(&source)) {
      inet_ntop(AF_INET, v4->data(), text, sizeof text);
    } else {
      inet_ntop(AF_INET6, std::get<Ipv6>(source).data(), text, sizeof text);
    }
    log("mDNS: " + std::string(text) + " beansprucht " + dns::nameText(name) +
        " mit anderen Daten; die eigenen Einträge werden erneut angekündigt");
  }

  void receiveOne(int fd, std::vector<std::uint8_t>& buffer) {
    const auto arrival = receiveDatagram(fd, buffer);
    if (!arrival) return;
    const auto sender = senderOf(arrival->from);
    // RFC 6762 section 11: only queries from the link they arrived on are
    // answered, so neither a routed sender nor a forged off-link source gets
    // anything out of this responder.
    if (!sender || !sourceOnLink(sender->address, arrival->ifindex, interfaces)) return;
    // sourceOnLink passes only what came in on one of our interfaces.
    const ServiceRecords* records = recordsOn(arrival->ifindex);
    if (!records) return;
    handle(fd, *arrival, *sender, *records, {buffer.data(), arrival->size});
  }

  void handle(int fd, const Arrival& arrival, const Sender& sender, const ServiceRecords& records,
              std::span<const std::uint8_t> bytes) {
    const auto now = MulticastLimiter::Clock::now();
    // RFC 6762 section 6: caches take responses from port 5353 only, so
    // nothing from another port needs contradicting.
    const bool peerResponse = bytes.size() >= 4 && (bytes[2] & 0x80) != 0 &&
                              sender.port == kMdnsPort && !isOwnAddress(sender.address, interfaces);
    if (!budget.admit(sender.address, bytes.size(), now)) {
      // Unread, a response might still carry a forged record that caches
      // take: flooding first must not hide it. Ours go out again instead,
      // which the schedule holds to once a second.
      if (peerResponse) defence.noteFinding(arrival.ifindex, now);
      return;
    }

    auto message = dns::decodeMessage(bytes, filter);
    if (!message) {
      // Too many names at ours to read may hide a forged one just the same.
      if (peerResponse && message.error() == dns::DnsError::tooComplex) {
        defence.noteFinding(arrival.ifindex, now);
      }
      return;
    }
    // Our own multicast comes back to us (IP_MULTICAST_LOOP); only other
    // hosts count.
    if (onPeerQuery && !message->isResponse() && !isOwnAddress(sender.address, interfaces)) {
      onPeerQuery();
    }
    if (message->isResponse()) {
      if (!peerResponse) return;
      ResponseFinding finding = inspectResponse(*message, records);
      if (finding.calls()) defence.noteFinding(arrival.ifindex, now);
      if (finding.conflict) logConflict(sender.address, finding.conflictName);
      return;
    }
    if (sender.port != kMdnsPort) {
      answerLegacy(fd, arrival, sender.address, records, *message, now);
    } else {
      answer(fd, arrival, sender.address, records, *message, now);
    }
  }

  void sendUnicast(int fd, const std::vector<std::uint8_t>& bytes, const Arrival& arrival) {
    sendOn(fd, bytes, reinterpret_cast<const sockaddr*>(&arrival.from), arrival.fromLength,
           arrival.ifindex);
  }

  // RFC 6762 section 6.7. The querier hears nothing by multicast, so a reply
  // the unicast limit refuses is not sent at all.
  void answerLegacy(int fd, const Arrival& arrival, const SourceAddress& source,
                    const ServiceRecords& records, const dns::Message& query,
                    MulticastLimiter::Clock::time_point now) {
    auto reply = answerLegacyQuery(query, records);
    if (!reply || !unicastLimiter.admit(source, now)) return;
    if (auto bytes = encode(*reply, "Antwort")) sendUnicast(fd, *bytes, arrival);
  }

  void answer(int fd, const Arrival& arrival, const SourceAddress& source,
              const ServiceRecords& records, const dns::Message& query,
              MulticastLimiter::Clock::time_point now) {
    for (auto& reply : answerQuery(query, records)) {
      // A refused unicast reply is multicast instead, under that rule.
      if (reply.unicast && !unicastLimiter.admit(source, now)) reply.unicast = false;
      if (!reply.unicast && !limiter.admit(reply.message, arrival.ifindex, now)) continue;
      auto bytes = encode(reply.message, "Antwort");
      if (!bytes) continue;
      if (reply.unicast) {
        sendUnicast(fd, *bytes, arrival);
      } else {
        sendMulticast(*bytes, arrival.ifindex);
      }
    }
  }

  void withdraw() {
    if (withdrawn) return;
    withdrawn = true;
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    std::uint64_t one = 1;
    // An eventfd write fails only when the counter would overflow, and then
    // the receiver is already woken. glibc marks write warn_unused_result,
    // which a (void) cast does not quiet in g++.
    [[maybe_unused]] const ssize_t woke = ::write(wake.get(), &one, sizeof one);
    if (announcer.joinable()) announcer.join();
    if (receiver.joinable()) receiver.join();
    // Both threads have ended, so the goodbye is the last thing said.
    sendEverywhere(goodbyeMessage, "Abmeldung");
    v4.reset();
    v6.reset();
    wake.reset();
  }
};

Responder::Responder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Responder::~Responder() { withdraw(); }

void Responder::withdraw() {
  if (impl_) impl_->withdraw();
}

Result<std::unique_ptr<Responder>> registerService(
    const ServiceRegistration& registration, std::string_view hostName,
    const std::vector<InterfaceRecord>& interfaces, ResponderLog log) {
  if (hostName.empty()) return make_error_code(ResponderError::noHostName);
  InterfaceSelection chosen = selectInterfaces(interfaces, registration.interfaces);
  if (chosen.ipv4.empty() && chosen.ipv6.empty()) {
    return make_error_code(ResponderError::noAddresses);
  }

  auto impl = std::make_unique<Responder::Impl>();
  impl->log = std::move(log);
  impl->onPeerQuery = registration.onPeerQuery;
  impl->interfaces = chosen.interfaces;
  ServiceNames names = makeServiceNames(registration.instanceName, registration.serviceType,
                                        registration.domain, hostName);
  for (const auto& iface : chosen.interfaces) {
    const AnnouncedAddresses own = announcedAddresses(iface);
    impl->linkRecords.push_back(makeServiceRecords(names, registration.port,
                                                   txtForInterface(registration.txt, own.ipv4),
                                                   own.ipv4, own.ipv6));
  }
  // Only the names count for what is read, and they are the same everywhere;
  // the host name is filtered on only when some interface has an address.
  impl->filter = ourNames(makeServiceRecords(names, registration.port, registration.txt,
                                             chosen.ipv4, chosen.ipv6));
  impl->v4 = openSocket(AF_INET, chosen.interfaces, impl->log);
  impl->v6 = openSocket(AF_INET6, chosen.interfaces, impl->log);
  if (!impl->v4 && !impl->v6) return make_error_code(ResponderError::noSupportedInterface);
  impl->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->wake) return make_error_code(ResponderError::noSupportedInterface);

  Responder::Impl* self = impl.get();
  auto responder = std::make_unique<Responder>(std::move(impl));
  try {
    self->receiver = std::thread([self] { self->receiveLoop(); });
    self->announcer = std::thread([self] { self->announceLoop(); });
  } catch (const std::system_error& e) {
    // Out of threads: the responder's destructor stops and joins whichever
    // thread did start, instead of std::terminate on a joinable thread.
    return e.code();
  }
  return responder;
}

Result<std::unique_ptr<Responder>> registerService(
    const ServiceRegistration& registration, ResponderLog log) {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
    return make_error_code(ResponderError::noHostName);
  }
  return registerService(registration, host, systemInterfaces(), std::move(log));
}

}  // namespace flitz::presence
