// Placeholder until the responder lands: nothing is announced.
#include "presence/announce.hpp"

namespace flitz::presence {
void registerBonjour(const std::string&) {}
void shutdownBonjour() {}
void startAddressWatcher() {}
}  // namespace flitz::presence
