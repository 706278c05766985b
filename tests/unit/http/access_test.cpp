/*
 * Checks how a request is attributed to the desktop's own user: the peer must be on loopback and,
 * under the sameUser check, the looked-up owner of its socket must equal the given user id. The
 * table tests replace that lookup with a lambda that records its questions, so they see both the
 * decision and whether anyone was asked. The Linux test puts real loopback connections through
 * peerOwner instead.
 */
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <vector>

#include "core/result.hpp"
#include "http/access.hpp"

using namespace flitz::http;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

namespace {

// Only the peer's address and port vary. The server's end is fixed, so a ::1 peer is paired with a
// mapped IPv4 local end that a real connection would not have.
Request from(const char* peer, unsigned short port) {
  Request req;
  req.peer = make_address(peer);
  req.peerPort = port;
  req.local = {make_address("::ffff:127.0.0.1"), 5757};
  return req;
}

}  // namespace

TEST(Loopback, RecognisesEveryLoopbackForm) {
  struct Case {
    const char* addr;
    bool want;
  } cases[] = {
      {"127.0.0.1", true},    {"127.8.9.10", true},     {"::1", true},
      {"::ffff:127.0.0.1", true}, {"::ffff:127.1.2.3", true}, {"10.77.0.2", false},
      {"::ffff:10.77.0.2", false}, {"fe80::1", false},     {"::", false},
      {"0.0.0.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLoopback(make_address(c.addr)), c.want) << c.addr;
  }
}

TEST(DesktopUser, LoopbackAloneOrTheSocketOwnerDecides) {
  constexpr std::uint32_t kMe = 1000;
  const std::error_code gone = SockDiagError::noSuchSocket;
  const struct {
    const char* name;
    const char* peer;
    LocalPeerCheck check;
    // An error such as gone must lead to a refusal just as a foreign id does.
    std::optional<flitz::Result<std::uint32_t>> owner;  // empty: must not be asked
    bool want;
  } cases[] = {
      {"LAN peer, owner check", "10.77.0.2", LocalPeerCheck::sameUser, std::nullopt, false},
      {"LAN peer, loopback check", "::ffff:10.77.0.2", LocalPeerCheck::loopbackPeer, std::nullopt, false},
      {"loopback peer, loopback check", "::ffff:127.0.0.1", LocalPeerCheck::loopbackPeer, std::nullopt,
       true},
      {"same user", "::ffff:127.0.0.1", LocalPeerCheck::sameUser, kMe, true},
      {"same user over ::1", "::1", LocalPeerCheck::sameUser, kMe, true},
      {"another user", "::ffff:127.0.0.1", LocalPeerCheck::sameUser, 65534u, false},
      {"root is another user too", "127.0.0.1", LocalPeerCheck::sameUser, 0u, false},
      {"owner unknown", "::ffff:127.0.0.1", LocalPeerCheck::sameUser, gone, false},
  };
  for (const auto& c : cases) {
    std::vector<SocketEnds> asked;
    OwnerLookup lookup = [&](const SocketEnds& ends) -> flitz::Result<std::uint32_t> {
      asked.push_back(ends);
      // Rows with an empty owner answer kMe, the id that would grant access, so a LAN peer wrongly
      // looked up would fail on its result too.
      return c.owner ? *c.owner : flitz::Result<std::uint32_t>(kMe);
    };
    const Request req = from(c.peer, 41000);
    EXPECT_EQ(fromDesktopUser(req, c.check, kMe, lookup), c.want) << c.name;
    if (!c.owner) {
      EXPECT_TRUE(asked.empty()) << c.name;
      continue;
    }
    // Stops the test before asked[0] is read from an empty vector.
    ASSERT_EQ(asked.size(), 1u) << c.name;
    // The peer's own end first, the server's end as its remote.
    EXPECT_EQ(asked[0].own, tcp::endpoint(req.peer, 41000)) << c.name;
    EXPECT_EQ(asked[0].remote, req.local) << c.name;
  }
}

TEST(DesktopUser, OnlyLinuxAsksForTheOwner) {
  using flitz::core::Os;
  const struct {
    Os os;
    LocalPeerCheck want;
  } cases[] = {
      {Os::linux, LocalPeerCheck::sameUser},
      {Os::macos, LocalPeerCheck::loopbackPeer},
      {Os::windows, LocalPeerCheck::loopbackPeer},
  };
  for (const auto& c : cases) EXPECT_EQ(localPeerCheck(c.os), c.want) << int(c.os);
}

#if defined(__linux__)
// The kernel really is asked: a loopback connection of this process belongs
// to this process's user, whichever form the server sees its peer in.
TEST(PeerOwner, NamesThisProcessForItsOwnLoopbackConnection) {
  const struct {
    const char* listenOn;
    const char* connectTo;
  } cases[] = {
      {"::", "127.0.0.1"},  // dual stack: the peer appears as ::ffff:127.0.0.1
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    // Port 0 lets the kernel choose a free port. One thread is enough for both ends, because the
    // kernel completes the handshake for a listening socket before accept is called.
    tcp::acceptor acceptor(io, {make_address(c.listenOn), 0});
    tcp::socket client(io);
    client.connect({make_address(c.connectTo), acceptor.local_endpoint().port()});
    tcp::socket server = acceptor.accept();

    // Seen from the accepted socket, the remote endpoint is the client's own end; swapped, the
    // question would be about the server's socket.
    const SocketEnds ends{server.remote_endpoint(), server.local_endpoint()};
    const auto owner = peerOwner(ends);
    ASSERT_TRUE(owner) << c.listenOn << ": " << owner.error().message();
    EXPECT_EQ(*owner, thisUser()) << c.listenOn;

    // The same question about a port no socket uses.
    SocketEnds nobody = ends;
    // Only the remote port changes: to 1, or to 2 if the listener itself has port 1, so it differs
    // from the real one in either case.
    nobody.remote.port(acceptor.local_endpoint().port() == 1 ? 2 : 1);
    const auto none = peerOwner(nobody);
    ASSERT_FALSE(none) << c.listenOn;
    EXPECT_EQ(none.error(), std::error_code(SockDiagError::noSuchSocket)) << c.listenOn;
    // The refusal leaves the next answer in step with its question.
    const auto again = peerOwner(ends);
    ASSERT_TRUE(again) << c.listenOn << ": " << again.error().message();
    EXPECT_EQ(*again, thisUser()) << c.listenOn;
  }
}
#endif
