/*
 * Holds the sock_diag request builder and reply parser to bytes recorded from a kernel. Hex text
 * is turned into bytes, and fields are patched where a case needs a reply that was not recorded;
 * the parser must then give the owner's uid or one exact refusal. A reply counts only as the
 * answer to its own question, so each case pairs the bytes with the socket ends and sequence
 * number that were asked about. Connections and listeners are matched by different rules, chosen
 * by the role argument.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/sock_diag.hpp"

using namespace flitz::core;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

namespace {

// Reads two digits per byte, so "2a00" gives 0x2a, 0x00. A single digit left at the end is dropped
// without an error.
std::vector<std::uint8_t> hex(const std::string& text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

using Patches = std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>>;  // offset, bytes

// A recorded reply with some of its bytes overwritten.
std::vector<std::uint8_t> patched(const char* reply, const Patches& patches) {
  auto bytes = hex(reply);
  for (const auto& [at, with] : patches) {
    // Overwrites in place and never grows the reply. The copy has no bounds check, so offset plus
    // patch length must stay within the recording.
    std::copy(with.begin(), with.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return bytes;
}

// A parsed reply gave the owner `uid`, or, where `error` is set, that refusal.
template <typename Owner>
void expectOwner(const Owner& owner, std::uint32_t uid, std::error_code error, const char* name) {
  // A default-constructed error_code is false and means that success is expected. The ASSERT
  // macros return from this helper only, so a failed case does not stop the caller's loop over its
  // table.
  if (!error) {
    ASSERT_TRUE(owner) << name << ": " << owner.error().message();
    EXPECT_EQ(*owner, uid) << name;
  } else {
    // The streamed message is evaluated only when the assertion fails, which is when an owner
    // exists, so reading *owner here is valid.
    ASSERT_FALSE(owner) << name << " gave uid " << *owner;
    EXPECT_EQ(owner.error(), error) << name << ": " << owner.error().message();
  }
}

// The own end belongs to the socket whose owner is wanted. For a recorded connection that is the
// client's side, so the client's port comes first and 5757 second.
SocketEnds ends(const char* ownAddr, unsigned short ownPort, const char* remoteAddr,
                unsigned short remotePort) {
  return {{make_address(ownAddr), ownPort}, {make_address(remoteAddr), remotePort}};
}

// Recorded on Linux 6.1 (x86-64): a listener on [::]:5757 (dual stack), a
// client running as uid 65534, the kernel asked with seq 0x2a. The ends are
// those the server saw, so IPv4 peers appear IPv4-mapped.
constexpr std::uint32_t kSeq = 0x2a;

// Client: AF_INET socket to 127.0.0.1:5757, from port 58610.
const SocketEnds kV4Ends = ends("::ffff:127.0.0.1", 58610, "::ffff:127.0.0.1", 5757);
// Lengths and other header numbers are little-endian, ports and addresses are in network order:
// 0x48 is 72 bytes in all, e4f2 is port 58610 and 167d is port 5757. The family byte 02 at offset
// 16 is AF_INET although the ends are given as mapped addresses.
const char* const kV4Request =
    "48000000140001002a0000000000000002060000ffffffffe4f2167d7f000001000000000000000000000000"
    "7f00000100000000000000000000000000000000ffffffffffffffff";
// The fixed part is a 16-byte netlink header and a 72-byte inet_diag_msg, 88 bytes together;
// attributes fill the rest up to 0x7c, or 124. The tests patch by these offsets: type 4, family
// 16, state 17, own port 20, remote port 22, own address 24, remote address 40. The uid is at
// offset 80, where feff0000 reads as 65534.
const char* const kV4Reply =
    "7c000000140000002a0000002935000002010000e4f2167d7f000001000000000000000000000000"
    "7f000001000000000000000000000000000000000100000000000000000000000000000000000000"
    "feff000058430000050008000000000008000f00000000000c00150001000000000000000600160052000000";

// Client: AF_INET6 socket to ::1 from port 33924.
const SocketEnds kV6Ends = ends("::1", 33924, "::1", 5757);
const char* const kV6Request =
    "48000000140001002a000000000000000a060000ffffffff8484167d00000000000000000000000000000001"
    "0000000000000000000000000000000100000000ffffffffffffffff";
const char* const kV6Reply =
    "7c000000140000002a000000293500000a0100008484167d00000000000000000000000000000001"
    "00000000000000000000000000000001000000000200000000000000000000000000000000000000"
    "feff000063430000050008000000000008000f00000000000c00150001000000000000000600160012000000";

// Client: AF_INET6 socket connected to ::ffff:127.0.0.1; asked as AF_INET,
// the kernel answers in the socket's own family with mapped addresses.
const SocketEnds kMappedEnds = ends("::ffff:127.0.0.1", 58624, "::ffff:127.0.0.1", 5757);
// Family 0a is AF_INET6, and both addresses carry the ::ffff: prefix in full. The ends match as
// they stand here, while kV4Reply has to match mapped ends with plain IPv4 addresses.
const char* const kMappedReply =
    "7c000000140000002a000000293500000a010000e500167d00000000000000000000ffff7f000001"
    "00000000000000000000ffff7f000001000000000300000000000000000000000000000000000000"
    "feff000074430000050008000000000008000f00000000000c00150001000000000000000600160012000000";

// The client from port 58611, which nobody uses: NLMSG_ERROR -ENOENT.
const SocketEnds kGoneEnds = ends("::ffff:127.0.0.1", 58611, "::ffff:127.0.0.1", 5757);
// The error number follows the header at offset 16: feffffff is -2, or -ENOENT. After it the
// kernel repeats the 72-byte request, which makes 16 + 4 + 72 = 92 bytes, or 0x5c.
const char* const kGoneReply =
    "5c000000020000002a00000029350000feffffff48000000140001002a0000000000000002060000ffffffff"
    "e4f3167d7f0000010000000000000000000000007f00000100000000000000000000000000000000"
    "ffffffffffffffff";

// A client that closed first: its socket sits in TIME_WAIT, uid field 0.
const SocketEnds kTimeWaitEnds = ends("127.0.0.1", 49310, "127.0.0.1", 5757);
// The state byte at offset 17 is 06, TIME_WAIT. It has to be looked at, because the zero at offset
// 80 is also what a socket owned by root would show.
const char* const kTimeWaitReply =
    "60000000140000002a0000009836000002060300c09e167d7f000001000000000000000000000000"
    "7f0000010000000000000000000000000000000004000000000000008ce900000000000000000000"
    "000000000000000008000f0000000000";

// Asked for 127.0.0.1:5757 -> 127.0.0.1:40000, which no connection has, the
// kernel falls back to the listener on [::]:5757 and describes that.
const SocketEnds kListenerEnds = ends("127.0.0.1", 5757, "127.0.0.1", 40000);
// State 0a is LISTEN. The remote port and both addresses are zero, so the reply does not match the
// connection that was asked about, although its own port 167d does.
const char* const kListenerReply =
    "84000000140000002a000000983600000a0a0000167d000000000000000000000000000000000000"
    "00000000000000000000000000000000000000000500000000000000000000000000000080000000"
    "0000000016490000050008000000000005000b000000000008000f00000000000c00150001000000"
    "000000000600160012000000";

}  // namespace

TEST(SockDiagRequest, MatchesTheKernelLayoutForBothFamilies) {
  const struct {
    const char* name;
    SocketEnds ends;
    const char* want;
  } cases[] = {
      // IPv4-mapped ends are asked about as AF_INET.
      {"mapped IPv4", kV4Ends, kV4Request},
      {"plain IPv4", ends("127.0.0.1", 58610, "127.0.0.1", 5757), kV4Request},
      {"IPv6", kV6Ends, kV6Request},
  };
  for (const auto& c : cases) {
    auto built = buildSockDiagRequest(c.ends, kSeq);
    ASSERT_TRUE(built) << c.name;
    EXPECT_EQ(built->size(), kSockDiagRequestSize) << c.name;
    EXPECT_EQ(*built, hex(c.want)) << c.name;
  }
}

// One request has a single family field, so an IPv4 end and an IPv6 end cannot be described
// together.
TEST(SockDiagRequest, RefusesEndsOfDifferentFamilies) {
  auto built = buildSockDiagRequest(ends("127.0.0.1", 1000, "::1", 5757), kSeq);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), std::error_code(SockDiagError::mixedFamilies));
}

// A mismatch of the ends outranks the socket's state: the listener fallback is foreign, not
// noOwner, although it is in LISTEN. In the swapped case both addresses are ::1, so only the ports
// can tell the two ends apart.
TEST(SockDiagReply, RecordedRepliesGiveTheOwnerOrARefusal) {
  const std::error_code none;
  const struct {
    const char* name;
    const char* reply;
    SocketEnds ends;
    std::uint32_t seq;
    std::error_code error;  // none: uid 65534 expected
  } cases[] = {
      {"IPv4 client", kV4Reply, kV4Ends, kSeq, none},
      {"IPv6 client", kV6Reply, kV6Ends, kSeq, none},
      {"IPv6 socket on a mapped address", kMappedReply, kMappedEnds, kSeq, none},
      {"no such socket", kGoneReply, kGoneEnds, kSeq, SockDiagError::noSuchSocket},
      {"time-wait (uid 0 would pass for root)", kTimeWaitReply, kTimeWaitEnds, kSeq,
       SockDiagError::noOwner},
      {"listener fallback", kListenerReply, kListenerEnds, kSeq, SockDiagError::foreign},
      {"another sequence number", kV4Reply, kV4Ends, kSeq + 1, SockDiagError::foreign},
      {"another peer port", kV4Reply, kGoneEnds, kSeq, SockDiagError::foreign},
      {"another server port", kV4Reply, ends("::ffff:127.0.0.1", 58610, "::ffff:127.0.0.1", 5758),
       kSeq, SockDiagError::foreign},
      {"another peer address", kV4Reply, ends("::ffff:127.0.0.2", 58610, "::ffff:127.0.0.1", 5757),
       kSeq, SockDiagError::foreign},
      {"ends swapped", kV6Reply, ends("::1", 5757, "::1", 33924), kSeq, SockDiagError::foreign},
  };
  for (const auto& c : cases) {
    const auto bytes = hex(c.reply);
    expectOwner(parseSockDiagReply(bytes, c.ends, c.seq), 65534u, c.error, c.name);
  }
}

TEST(SockDiagReply, EveryTruncationIsRefused) {
  for (const char* reply : {kV4Reply, kV6Reply, kGoneReply}) {
    const auto bytes = hex(reply);
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      // All three replies are parsed with kV4Ends, which fit only the first. The expected error is
      // still truncated, so length has to be judged before ends or error number. Cuts from byte 88
      // on leave the uid readable, yet are refused because the header claims more bytes than are
      // there.
      const auto owner = parseSockDiagReply({bytes.data(), cut}, kV4Ends, kSeq);
      ASSERT_FALSE(owner) << "cut at " << cut;
      EXPECT_EQ(owner.error(), std::error_code(SockDiagError::truncated)) << "cut at " << cut;
    }
  }
}

TEST(SockDiagReply, ALengthFieldShorterThanTheMessageIsRefused) {
  // A message that claims to end before its inet_diag_msg does, although the
  // datagram holds more bytes.
  for (std::uint8_t length : {0, 15, 16, 87}) {
    auto bytes = hex(kV4Reply);
    // The other three length bytes are zero in the recording, so this byte alone sets the length.
    // 15 is less than the header, 16 is a header without a body, and 87 is one byte short of the
    // 88 needed.
    bytes[0] = length;
    const auto owner = parseSockDiagReply(bytes, kV4Ends, kSeq);
    ASSERT_FALSE(owner) << int(length);
    EXPECT_EQ(owner.error(), std::error_code(SockDiagError::truncated)) << int(length);
  }
}

// In an NLMSG_ERROR message the number 0 is an acknowledgement and names no owner. Four 0xff bytes
// are -1, or -EPERM, which must come through as a system error and not be folded into
// noSuchSocket.
TEST(SockDiagReply, ForeignMessagesAndOtherErrorsAreRefused) {
  const struct {
    const char* name;
    const char* reply;
    std::size_t at;  // byte to overwrite
    std::vector<std::uint8_t> with;
    std::error_code error;
  } cases[] = {
      {"NLMSG_DONE", kV4Reply, 4, {3, 0}, SockDiagError::foreign},
      {"another diag type", kV4Reply, 4, {21, 0}, SockDiagError::foreign},
      {"unknown family", kV4Reply, 16, {1}, SockDiagError::foreign},
      {"a listener with matching ends", kV4Reply, 17, {10}, SockDiagError::noOwner},
      {"a request socket", kV4Reply, 17, {12}, SockDiagError::noOwner},
      {"an acknowledgement", kGoneReply, 16, {0, 0, 0, 0}, SockDiagError::foreign},
      {"EPERM", kGoneReply, 16, {0xff, 0xff, 0xff, 0xff},
       std::error_code(EPERM, std::system_category())},
  };
  for (const auto& c : cases) {
    const auto bytes = patched(c.reply, {{c.at, c.with}});
    // This compares pointers, not text. It works because the table stores the kGoneReply pointer
    // itself.
    const auto owner = parseSockDiagReply(bytes, c.reply == kGoneReply ? kGoneEnds : kV4Ends, kSeq);
    ASSERT_FALSE(owner) << c.name;
    EXPECT_EQ(owner.error(), c.error) << c.name << ": " << owner.error().message();
  }
}

TEST(SockDiagRequest, AListenerIsAskedForWithAWildcardRemoteEnd) {
  const SocketEnds v4 = listenerEnds({make_address("127.0.0.1"), 5757});
  EXPECT_EQ(v4.remote, tcp::endpoint(make_address("0.0.0.0"), 0));
  auto built = buildSockDiagRequest(v4, kSeq);
  ASSERT_TRUE(built);
  EXPECT_EQ(*built, hex("48000000140001002a0000000000000002060000ffffffff167d00007f000001000000000000000000000000"
                        "0000000000000000000000000000000000000000ffffffffffffffff"));
  EXPECT_EQ(listenerEnds({make_address("::1"), 5757}).remote, tcp::endpoint(make_address("::"), 0));
}

// A listener may be bound to the address asked about or to a wildcard that covers it, so the own
// address can differ from the question. The own port must match, the state must be LISTEN and the
// remote end must be empty: patching 9c40, port 40000, into offset 22 is enough for a refusal.
TEST(SockDiagReply, AListenerAnswersOnlyTheQuestionForTheListener) {
  // kListenerReply describes the dual-stack listener on [::]:5757 (uid 0);
  // patched below into other sockets the kernel might have described.
  const std::error_code none;
  const SocketEnds asked = listenerEnds({make_address("127.0.0.1"), 5757});
  const struct {
    const char* name;
    const char* reply;
    Patches patches;
    SocketEnds ends;
    std::error_code error;  // none: uid 0 expected
  } cases[] = {
      {"dual-stack on the wildcard", kListenerReply, {}, asked, none},
      {"IPv4 on the wildcard", kListenerReply, {{16, {2}}}, asked, none},
      {"IPv4 on 127.0.0.1", kListenerReply, {{16, {2}}, {24, {0x7f, 0, 0, 1}}}, asked, none},
      {"IPv6 on the mapped 127.0.0.1", kListenerReply,
       {{24, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0x7f, 0, 0, 1}}}, asked, none},
      {"IPv4 on 127.0.0.2", kListenerReply, {{16, {2}}, {24, {0x7f, 0, 0, 2}}}, asked,
       SockDiagError::foreign},
      {"another port", kListenerReply, {}, listenerEnds({make_address("127.0.0.1"), 5758}),
       SockDiagError::foreign},
      {"not listening", kListenerReply, {{17, {1}}}, asked, SockDiagError::foreign},
      {"a remote port", kListenerReply, {{22, {0x9c, 0x40}}}, asked, SockDiagError::foreign},
      {"a remote address", kListenerReply, {{40, {0x7f, 0, 0, 1}}}, asked, SockDiagError::foreign},
      {"a connection", kV4Reply, {}, asked, SockDiagError::foreign},
      {"nothing listens", kGoneReply, {}, asked, SockDiagError::noSuchSocket},
  };
  for (const auto& c : cases) {
    const auto bytes = patched(c.reply, c.patches);
    // With the listener role a uid of 0 is a real answer, because the recorded listener belongs to
    // root. The same recording is refused as foreign above, where a connection was asked for.
    expectOwner(parseSockDiagReply(bytes, c.ends, kSeq, SocketRole::listener), 0u, c.error, c.name);
  }
}
