// An IPv4 peer on a dual-stack socket shows up as ::ffff:a.b.c.d; it is
// the same host as a.b.c.d (RFC 4291 2.5.5.2), and the connection table,
// the kernel's socket tables and the texts a user reads all know it by the
// IPv4 form. The one place that form is made.
#pragma once

#include <boost/asio/ip/address.hpp>

namespace flitz::core {

// a.b.c.d for ::ffff:a.b.c.d; every other address as it is. Pure.
inline boost::asio::ip::address unmapped(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

}  // namespace flitz::core
