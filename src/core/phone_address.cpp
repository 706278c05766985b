#include "core/phone_address.hpp"

#include "core/lan_ip.hpp"
#include "core/port.hpp"

namespace flitz::core {

PhoneAddress makePhoneAddress(std::string_view startupIp, std::string_view currentIp,
                              const std::vector<std::string>& ownIps) {
  PhoneAddress out;
  out.ip = std::string(currentIp);
  out.phoneURL = "http://" + withPort(currentIp);
  out.allowedHosts = {withPort(currentIp), withPort(startupIp), withPort("127.0.0.1"),
                      withPort("localhost"), withPort("[::1]")};
  for (const std::string& ip : ownIps) {
    if (!ip.empty() && ip != "0.0.0.0") out.allowedHosts.insert(withPort(ip));
  }
  return out;
}

LivePhoneAddress& phoneAddress() {
  // Never destroyed: request threads may still read it while the process exits.
  static auto* instance = new LivePhoneAddress(makePhoneAddress(kFallbackIp, kFallbackIp));
  return *instance;
}

}  // namespace flitz::core
