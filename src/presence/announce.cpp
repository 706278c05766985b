#include "presence/announce.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "core/app_state.hpp"
#include "core/lan_address.hpp"
#include "core/lan_ip.hpp"
#include "core/network_view.hpp"
#include "core/log.hpp"
#include "core/port.hpp"
#include "presence/responder.hpp"

namespace flitz::presence {
namespace {

// Set by shutdownBonjour under app().mu. The process is about to exit, so a
// watcher that wakes up now must not announce anew after the goodbye.
bool shutDown = false;

class BonjourAnnouncement : public core::Announcement {
 public:
  explicit BonjourAnnouncement(std::unique_ptr<Responder> responder)
      : responder_(std::move(responder)) {}
  void withdraw() override { responder_->withdraw(); }

 private:
  std::unique_ptr<Responder> responder_;
};

// Caller holds app().mu.
void withdrawLocked(core::App& state) {
  if (!state.mdns) return;
  state.mdns->withdraw();
  state.mdns.reset();
}

// Caller holds app().mu for the whole call, log lines included, so that
// registrations never overlap and configuration snapshots wait for them.
void registerLocked(core::App& state, const std::string& name) {
  withdrawLocked(state);
  ServiceRegistration registration;
  registration.instanceName = name;
  registration.serviceType = kServiceType;
  registration.domain = kDomain;
  registration.port = static_cast<std::uint16_t>(core::kPort);
  registration.txt = {"v=1", "ip=" + state.ip};
  registration.onPeerQuery = [&traffic = state.traffic] { ++traffic.mdnsQueriesFromPeers; };
  auto responder = registerService(registration, core::logLine);
  if (!responder) {
    core::logLine("Bonjour nicht verfügbar: " + responder.error().message());
    return;
  }
  state.mdns = std::make_unique<BonjourAnnouncement>(std::move(*responder));
  core::logLine("Bonjour aktiv: " + name);
}

void watchAddress(std::chrono::milliseconds interval, const AddressCheck& onCheck) {
  for (;;) {
    std::this_thread::sleep_for(interval);
    const core::NetworkView view = core::readNetworkView();
    const std::string current = core::chooseLanAddress(view).address;
    const std::vector<std::string> own = core::ownIpv4Addresses(view);
    core::App& state = core::app();
    std::lock_guard lock(state.mu);
    if (shutDown) return;
    if (current == state.ip || current == core::kFallbackIp) {
      // Addresses beside the chosen one come and go too (a second LAN, a
      // VPN); the allowed hosts follow them.
      onCheck(state.ip, own);
      continue;
    }
    std::string old = std::exchange(state.ip, current);
    // Before the log line and the new announcement: whoever follows either
    // to the new address must already be let in.
    onCheck(current, own);
    core::logLine("LAN-IP geändert: " + old + " -> " + current + ", Bonjour wird neu angemeldet");
    // The device name is read under the same lock as the registration, so a
    // rename that lands meanwhile is never overtaken by the old name.
    registerLocked(state, state.cfg.Geraetename);
  }
}

}  // namespace

void registerBonjour(const std::string& name) {
  core::App& state = core::app();
  std::lock_guard lock(state.mu);
  registerLocked(state, name);
}

void shutdownBonjour() {
  core::App& state = core::app();
  std::lock_guard lock(state.mu);
  shutDown = true;
  withdrawLocked(state);
}

void startAddressWatcher(std::chrono::milliseconds interval, AddressCheck onCheck) {
  // Runs until the process ends; exit() does not wait for it, and it holds
  // no resource that needs releasing.
  std::thread(watchAddress, interval, std::move(onCheck)).detach();
}

}  // namespace flitz::presence
