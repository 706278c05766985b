/*
 * Builds the phone's URL and the accepted Host values from plain address texts, and holds the one
 * shared instance that readers load and the writer replaces whole.
 */
#include "core/phone_address.hpp"

#include "core/lan_address.hpp"
#include "core/port.hpp"

namespace flitz::core {

std::string phoneUrlFor(std::string_view ip) { return "http://" + withPort(ip); }

// Expects no trailing slash on phoneUrl, or the result would hold two.
std::string pickupUrl(std::string_view phoneUrl) { return std::string(phoneUrl) + "/abholen"; }

PhoneAddress makePhoneAddress(std::string_view startupIp, std::string_view currentIp,
                              const std::vector<std::string>& ownIps) {
  PhoneAddress out;
  out.ip = std::string(currentIp);
  out.phoneURL = phoneUrlFor(currentIp);
  out.allowedHosts = {withPort(currentIp), withPort(startupIp), withPort("127.0.0.1"),
                      withPort("localhost"), withPort("[::1]")};
  for (const std::string& ip : ownIps) {
    if (!ip.empty() && ip != "0.0.0.0") out.allowedHosts.insert(withPort(ip));
  }
  return out;
}

// The first call builds the instance; the language makes concurrent first calls wait for it.
LivePhoneAddress& phoneAddress() {
  // Never destroyed: request threads may still read it while the process exits.
  static auto* instance = new LivePhoneAddress(makePhoneAddress(kFallbackIp, kFallbackIp));
  return *instance;
}

}  // namespace flitz::core
