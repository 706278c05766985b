#include "core/socket_owner.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace flitz::core {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

#if defined(__linux__)
// The kernel really is asked: a listener of this process, however it is
// bound, belongs to this process's user when asked about as the place a
// client connects to; a port nobody listens on has no listener.
TEST(SocketOwner, NamesThisProcessForItsOwnListener) {
  const struct {
    const char* listenOn;
    const char* asked;
  } cases[] = {
      {"::", "127.0.0.1"},  // dual stack: the kernel answers as AF_INET6 [::]
      {"0.0.0.0", "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, {make_address(c.listenOn), 0});
    const unsigned short port = acceptor.local_endpoint().port();
    const auto owner = socketOwner(listenerEnds({make_address(c.asked), port}), SocketRole::listener);
    ASSERT_TRUE(owner) << c.listenOn << ": " << owner.error().message();
    EXPECT_EQ(*owner, thisUser()) << c.listenOn;

    // A connection to it changes nothing: the wildcard remote end matches
    // no connection, so the listener is still what is described.
    tcp::socket client(io);
    client.connect({make_address(c.asked), port});
    tcp::socket server = acceptor.accept();
    const auto again = socketOwner(listenerEnds({make_address(c.asked), port}), SocketRole::listener);
    ASSERT_TRUE(again) << c.listenOn << ": " << again.error().message();
    EXPECT_EQ(*again, thisUser()) << c.listenOn;

    acceptor.close();
    const auto gone = socketOwner(listenerEnds({make_address(c.asked), port}), SocketRole::listener);
    ASSERT_FALSE(gone) << c.listenOn;
    EXPECT_EQ(gone.error(), std::error_code(SockDiagError::noSuchSocket)) << c.listenOn;
  }
}
#endif

}  // namespace
}  // namespace flitz::core
