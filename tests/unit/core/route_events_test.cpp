#include "core/route_events.hpp"

#include <cstring>
#include <vector>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <gtest/gtest.h>

namespace flitz::core {
namespace {

// One netlink message of `type` with `payload` bytes after its header,
// padded to the alignment the kernel uses between messages.
std::vector<std::uint8_t> message(std::uint16_t type, std::size_t payload = 8) {
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(payload));
  header.nlmsg_type = type;
  std::vector<std::uint8_t> out(NLMSG_SPACE(payload), 0);
  std::memcpy(out.data(), &header, sizeof header);
  return out;
}

std::vector<std::uint8_t> joined(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(AnnouncesNetworkChange, LooksAtEveryMessageOfADatagram) {
  auto lying = message(RTM_NEWADDR);
  lying[0] = 0xFF;  // claims more bytes than the datagram has
  auto tiny = message(RTM_NEWADDR);
  tiny[0] = 4;  // shorter than its own header
  struct Case {
    const char* what;
    std::vector<std::uint8_t> datagram;
    bool expected;
  };
  const Case cases[] = {
      {"an address added", message(RTM_NEWADDR), true},
      {"an address removed", message(RTM_DELADDR), true},
      {"a route added", message(RTM_NEWROUTE), true},
      {"a route removed", message(RTM_DELROUTE), true},
      {"a link's state", message(RTM_NEWLINK), true},
      {"a neighbour entry only", message(RTM_NEWNEIGH), false},
      {"end of a dump", message(NLMSG_DONE, 4), false},
      {"the change after other messages",
       joined({message(RTM_NEWNEIGH, 5), message(NLMSG_NOOP), message(RTM_DELROUTE)}), true},
      {"a length beyond the datagram ends the walk", joined({lying, message(RTM_NEWADDR)}), false},
      {"a length below the header ends the walk", joined({tiny, message(RTM_NEWADDR)}), false},
      {"empty", {}, false},
      {"half a header", std::vector<std::uint8_t>(8, 0), false},
  };
  for (const auto& c : cases) EXPECT_EQ(announcesNetworkChange(c.datagram), c.expected) << c.what;
}

TEST(ChangeSettler, ABurstMakesOneDecisionAfterItsQuietOrAtTheLatest) {
  using namespace std::chrono_literals;
  const ChangeSettler::Clock::time_point t0{};
  ChangeSettler settler(500ms, 2000ms);
  EXPECT_FALSE(settler.due());

  // Twenty changes in one second: due once, half a second after the last.
  for (int i = 0; i < 20; ++i) settler.note(t0 + i * 50ms);
  EXPECT_EQ(settler.due(), t0 + 950ms + 500ms);

  // Changes that never pause are decided two seconds after the first.
  settler.settled();
  EXPECT_FALSE(settler.due());
  const auto t1 = t0 + 10s;
  for (int i = 0; i < 60; ++i) settler.note(t1 + i * 100ms);
  EXPECT_EQ(settler.due(), t1 + 2000ms);

  // After the decision the next change begins a burst of its own.
  settler.settled();
  EXPECT_EQ(settler.note(t1 + 7s), t1 + 7s + 500ms);
}

}  // namespace
}  // namespace flitz::core
