#include "presence/announce.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/app_state.hpp"
#include "core/lan_address.hpp"
#include "core/lan_ip.hpp"
#include "core/log.hpp"
#include "core/network_view.hpp"
#include "core/phone_address.hpp"
#include "core/port.hpp"
#include "core/route_events.hpp"
#include "presence/responder.hpp"

namespace flitz::presence {
namespace {

struct Registrations {
  std::mutex mu;  // serialises registrations; guards responder and shutDown's writes
  std::unique_ptr<Responder> responder;
  // Set under mu by shutdownBonjour. Atomic so that the watcher's timer can
  // stop without waiting for a registration that holds mu.
  std::atomic<bool> shutDown{false};
};

Registrations& registrations() {
  // Never destroyed: a responder thread or the watcher may still run while
  // the process exits.
  static auto* r = new Registrations();
  return *r;
}

// Caller holds r.mu.
void withdrawLocked(Registrations& r) {
  if (!r.responder) return;
  r.responder->withdraw();
  r.responder.reset();
}

// Caller holds r.mu for the whole call, log lines included, so that
// registrations never overlap.
void registerLocked(Registrations& r, const std::string& name) {
  withdrawLocked(r);
  ServiceRegistration registration;
  registration.instanceName = name;
  registration.serviceType = kServiceType;
  registration.domain = kDomain;
  registration.port = static_cast<std::uint16_t>(core::kPort);
  registration.txt = {"v=1", "ip=" + core::phoneAddress().load()->ip};
  registration.onPeerQuery = [&traffic = core::app().traffic] { ++traffic.mdnsQueriesFromPeers; };
  auto responder = registerService(registration, core::logLine);
  if (!responder) {
    core::logLine("Bonjour nicht verfügbar: " + responder.error().message());
    return;
  }
  r.responder = std::move(*responder);
  core::logLine("Bonjour aktiv: " + name);
}

// The re-registration after an address change.
void reannounce() {
  Registrations& r = registrations();
  std::lock_guard lock(r.mu);
  if (r.shutDown) return;
  // Read under the lock: a rename's live configuration is stored before
  // its own registration takes the lock, so this is never the older name
  // registered after the newer one.
  registerLocked(r, core::currentConfig().Geraetename);
}

class AddressWatcher : public std::enable_shared_from_this<AddressWatcher> {
 public:
  AddressWatcher(const boost::asio::any_io_executor& loop, std::chrono::milliseconds interval,
                 std::string startupIp, OffLoopRunner runOffLoop, AddressMoved onMoved)
      : strand_(boost::asio::make_strand(loop)), backstop_(strand_), settle_(strand_),
        events_(strand_), interval_(interval), startupIp_(std::move(startupIp)),
        runOffLoop_(std::move(runOffLoop)), onMoved_(std::move(onMoved)) {}

  void start() {
    armBackstop();
    core::UniqueFd fd = core::openRouteEvents();
    if (!fd) return;
    events_.assign(fd.release());
    waitForEvents();
  }

 private:
  // Everything below runs on the strand, so decisions never overlap and
  // the timers and the settler need no lock.
  void armBackstop() {
    backstop_.expires_after(interval_);
    backstop_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || registrations().shutDown) return;
      self->decide();
      self->armBackstop();
    });
  }

  void waitForEvents() {
    events_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                       [self = shared_from_this()](const boost::system::error_code& ec) {
                         if (ec || registrations().shutDown) return;
                         if (core::drainRouteEvents(self->events_.native_handle())) self->noteChange();
                         self->waitForEvents();
                       });
  }

  void noteChange() {
    settle_.expires_at(settler_.note(core::ChangeSettler::Clock::now()));
    settle_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || registrations().shutDown) return;
      // A wait that had already ended when a later change moved the time
      // on is not the burst's decision.
      const auto due = self->settler_.due();
      if (!due || core::ChangeSettler::Clock::now() < *due) return;
      self->settler_.settled();
      self->decide();
    });
  }

  void decide() {
    const core::NetworkView view = core::readNetworkView();
    const std::string chosen = core::chooseLanAddress(view).address;
    const std::vector<std::string> own = core::ownIpv4Addresses(view);
    const auto now = core::phoneAddress().load();
    const bool moved = chosen != now->ip && chosen != core::kFallbackIp;
    core::PhoneAddress next = core::makePhoneAddress(startupIp_, moved ? chosen : now->ip, own);
    if (next.ip != now->ip || next.allowedHosts != now->allowedHosts) {
      core::phoneAddress().store(std::move(next));
    }
    if (!moved) return;
    core::logLine("LAN-IP geändert: " + now->ip + " -> " + chosen + ", Bonjour wird neu angemeldet");
    // A withdrawal waits for the responder's threads and sends a goodbye,
    // and a terminal may be slow to take its QR code: neither on the loop.
    offLoop(reannounce);
    if (onMoved_) offLoop([onMoved = onMoved_, chosen] { onMoved(chosen); });
  }

  void offLoop(std::function<void()> job) {
    if (runOffLoop_) {
      runOffLoop_(std::move(job));
    } else {
      job();
    }
  }

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer backstop_;
  boost::asio::steady_timer settle_;
  boost::asio::posix::stream_descriptor events_;
  core::ChangeSettler settler_{kAddressSettleQuiet, kAddressSettleLongest};
  const std::chrono::milliseconds interval_;
  const std::string startupIp_;
  const OffLoopRunner runOffLoop_;
  const AddressMoved onMoved_;
};

}  // namespace

void registerBonjour(const std::string& name) {
  Registrations& r = registrations();
  std::lock_guard lock(r.mu);
  registerLocked(r, name);
}

void shutdownBonjour() {
  Registrations& r = registrations();
  std::lock_guard lock(r.mu);
  r.shutDown = true;
  withdrawLocked(r);
}

void startAddressWatcher(const boost::asio::any_io_executor& loop, std::chrono::milliseconds interval,
                         std::string startupIp, OffLoopRunner runOffLoop, AddressMoved onMoved) {
  std::make_shared<AddressWatcher>(loop, interval, std::move(startupIp), std::move(runOffLoop),
                                   std::move(onMoved))
      ->start();
}

}  // namespace flitz::presence
