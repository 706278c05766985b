#include "http/peer_key.hpp"

namespace flitz::http {

namespace ip = boost::asio::ip;

ip::address peerKey(const ip::address& peer) {
  if (peer.is_v6() && peer.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, peer.to_v6());
  }
  return peer;
}

}  // namespace flitz::http
