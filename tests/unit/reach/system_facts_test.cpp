// The parsers behind the firewall and port checks, on text as the system
// writes it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "reach/firewalld.hpp"
#include "reach/port_holder.hpp"
#include "reach/ufw.hpp"
#include "support/temp_folder.hpp"

namespace flitz::reach {
namespace {

// A commented-out line does not count, quotes around the value are dropped, and of two assignments
// the later one wins: yes followed by no is not enabled. Empty text also means not enabled.
TEST(Ufw, ConfigurationValues) {
  EXPECT_TRUE(ufwEnabled("# /etc/ufw/ufw.conf\nENABLED=yes\nLOGLEVEL=low\n"));
  EXPECT_TRUE(ufwEnabled("ENABLED=\"yes\"\n"));
  EXPECT_FALSE(ufwEnabled("ENABLED=no\n"));
  EXPECT_FALSE(ufwEnabled("#ENABLED=yes\n"));
  EXPECT_FALSE(ufwEnabled("ENABLED=yes\nENABLED=no\n"));
  EXPECT_FALSE(ufwEnabled(""));
  EXPECT_TRUE(ufwDefaultAccepts("DEFAULT_INPUT_POLICY=\"ACCEPT\"\n"));
  // Only the policy for incoming traffic matters; the ACCEPT for outgoing traffic in the same text
  // must not be picked up.
  EXPECT_FALSE(ufwDefaultAccepts("DEFAULT_INPUT_POLICY=\"DROP\"\nDEFAULT_OUTPUT_POLICY=\"ACCEPT\"\n"));
}

TEST(Ufw, RulesThatLetThePortIn) {
  // A rule opens the port if it allows or limits, points inwards, and covers both the protocol and
  // the port. The port may be a single number, a comma list, a range such as 5000:6000, or any.
  // 57570 guards against matching only the first digits of a number.
  const struct {
    const char* tuple;
    bool opens;
  } cases[] = {
      {"allow tcp 5757 0.0.0.0/0 any 0.0.0.0/0 in", true},
      {"allow any 5757 0.0.0.0/0 any 0.0.0.0/0 in", true},
      {"allow any 5353,5757 0.0.0.0/0 any 0.0.0.0/0 Flitzbox - in", true},
      {"allow tcp 5000:6000 0.0.0.0/0 any 192.168.0.0/16 in", true},
      {"limit tcp 5757 0.0.0.0/0 any 0.0.0.0/0 in", true},
      {"allow any any 0.0.0.0/0 any 192.168.77.0/24 in", true},
      {"allow udp 5757 0.0.0.0/0 any 0.0.0.0/0 in", false},
      {"deny tcp 5757 0.0.0.0/0 any 0.0.0.0/0 in", false},
      {"reject tcp 5757 0.0.0.0/0 any 0.0.0.0/0 in", false},
      {"allow tcp 5757 0.0.0.0/0 any 0.0.0.0/0 out", false},
      {"allow tcp 22 0.0.0.0/0 any 0.0.0.0/0 in", false},
      {"allow tcp 57570 0.0.0.0/0 any 0.0.0.0/0 in", false},
  };
  for (const auto& c : cases) {
    // The iptables line is the same ACCEPT for 5757 in every case, even where the tuple denies. A
    // parser that looked at it would fail the negative rows.
    const std::string rules = std::string("*filter\n### RULES ###\n\n### tuple ### ") + c.tuple +
                              "\n-A ufw-user-input -p tcp --dport 5757 -j ACCEPT\n\nCOMMIT\n";
    EXPECT_EQ(ufwRulesAllow(rules, 5757, "tcp"), c.opens) << c.tuple;
  }
  // The iptables lines alone do not count: ufw writes a tuple for every rule.
  EXPECT_FALSE(ufwRulesAllow("-A ufw-user-input -p tcp --dport 5757 -j ACCEPT\n", 5757, "tcp"));
}

TEST(Ufw, ReadsItsFilesUnderTheRootItIsGiven) {
  const test::TempDir tmp("ufw-root");
  const std::filesystem::path root = tmp.path();
  // The parent directories have to be created first, because an ofstream does not create them and
  // would silently write nothing.
  auto write = [&](const char* rel, const char* text) {
    std::filesystem::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  };
  EXPECT_FALSE(readUfw(root).enabled) << "ufw not installed";
  write("etc/ufw/ufw.conf", "ENABLED=yes\n");
  // The default policy drops, so the open port found further down can only come from the rules.
  write("etc/default/ufw", "DEFAULT_INPUT_POLICY=\"DROP\"\n");
  UfwFacts facts = readUfw(root);
  EXPECT_TRUE(facts.enabled);
  // user.rules does not exist yet, and this is reported as not readable instead of as a closed
  // port.
  EXPECT_FALSE(facts.rulesReadable);
  EXPECT_FALSE(facts.profileInstalled);
  write("etc/ufw/user.rules", "### tuple ### allow any 5353,5757 0.0.0.0/0 any 0.0.0.0/0 Flitzbox - in\n");
  write("etc/ufw/applications.d/flitzbox", "[Flitzbox]\n");
  // readUfw returns a snapshot, so the files written since the first call only show after a second
  // one.
  facts = readUfw(root);
  EXPECT_TRUE(facts.rulesReadable);
  EXPECT_TRUE(facts.portOpen);
  EXPECT_TRUE(facts.profileInstalled);
}

TEST(Firewalld, ZoneOpensThroughTargetPortsServicesAndIncludes) {
  // Each service lists its ports and then the services it includes. flitzbox opens 5353/udp only
  // by including mdns, while loop-a and loop-b include each other, so following includes has to
  // stop at services already visited.
  const std::map<std::string, ServiceRules> services{
      {"ssh", {{{"22", "tcp"}}, {}}},
      {"mdns", {{{"5353", "udp"}}, {}}},
      {"flitzbox", {{{"5757", "tcp"}}, {"mdns"}}},
      {"loop-a", {{}, {"loop-b"}}},
      {"loop-b", {{}, {"loop-a"}}},
  };
  // The target ACCEPT opens everything without any entry, but DROP does not close what a service
  // in the zone opens. A service that is not in the map, such as dhcpv6-client or nosuch,
  // contributes nothing and is no error.
  const struct {
    const char* what;
    ZoneRules zone;
    bool tcp5757;
    bool udp5353;
  } cases[] = {
      {"public as shipped", {"default", {"ssh", "dhcpv6-client"}, {}}, false, false},
      {"mdns service", {"default", {"ssh", "mdns"}, {}}, false, true},
      {"flitzbox service includes mdns", {"default", {"flitzbox"}, {}}, true, true},
      {"port by hand", {"default", {}, {{"5757", "tcp"}}}, true, false},
      {"port range", {"default", {}, {{"5000-6000", "tcp"}, {"5353", "udp"}}}, true, true},
      {"wrong protocol", {"default", {}, {{"5757", "udp"}}}, false, false},
      {"trusted zone", {"ACCEPT", {}, {}}, true, true},
      {"drop zone", {"DROP", {"flitzbox"}, {}}, true, true},
      {"unknown service and an include cycle", {"default", {"nosuch", "loop-a"}, {}}, false, false},
  };
  // Every zone is asked about both ports, so a row also shows that opening one of them does not
  // open the other by accident.
  for (const auto& c : cases) {
    EXPECT_EQ(zoneOpens(c.zone, services, 5757, "tcp"), c.tcp5757) << c.what;
    EXPECT_EQ(zoneOpens(c.zone, services, 5353, "udp"), c.udp5353) << c.what;
  }
}

TEST(PortHolder, ListeningSocketsOnThePort) {
  // 5757 = 0x167D; state 0A is LISTEN, 01 ESTABLISHED.
  const char* tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000:167D 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4711 1 0 100 0 0 10 0\n"
      "   1: 0100007F:167D 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 4712 1 0 20 4 30 10 -1\n"
      "   2: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 99 1 0 100 0 0 10 0\n";
  // The IPv6 table has the same columns with an address of 32 hex digits, so the port has to be
  // found after the colon and not at a fixed column.
  const char* tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:167D 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4713 1 0 100 0 0 10 0\n";
  // A listener is the pair of socket inode and owner uid. Inode 4712 is on the same local port but
  // is an established connection, so it must not appear.
  EXPECT_EQ(listeningSockets(tcp, 5757), (std::vector<Listener>{{4711, 1000}}));
  EXPECT_EQ(listeningSockets(tcp6, 5757), (std::vector<Listener>{{4713, 1000}}));
  // Port 22 is written as 0016 in hex, 1 * 16 + 6. Its owner is uid 0, which must be kept as a
  // real value.
  EXPECT_EQ(listeningSockets(tcp, 22), (std::vector<Listener>{{99, 0}}));
  EXPECT_TRUE(listeningSockets(tcp, 5758).empty());
  EXPECT_TRUE(listeningSockets("", 5757).empty());
}

namespace fs = std::filesystem;

// A made-up /proc: net/tcp with one listener on 5757 owned by uid 1000,
// "self/exe" naming the asking program.
class MadeUpProc {
 public:
  // The directories come first because the streams cannot create them. The row in net/tcp has
  // shortened counters but keeps the column order, so state 0A, uid 1000 and inode 4711 are where
  // the parser looks for them.
  MadeUpProc() {
    fs::create_directories(proc() / "net");
    fs::create_directories(proc() / "self");
    std::ofstream(proc() / "net/tcp") << "header\n   0: 00000000:167D 00000000:0000 0A 0:0 0:0 0 1000 0 4711 1\n";
    std::ofstream(program()) << "the program";
    std::ofstream(dir() / "nginx") << "another";
    fs::create_symlink(program(), proc() / "self/exe");
  }
  fs::path dir() const { return tmp_.path(); }
  fs::path proc() const { return dir() / "proc"; }
  fs::path program() const { return dir() / "flitzbox"; }
  // Process `pid` holding the listener, named `comm`, running `exe`.
  void holder(int pid, const char* comm, const fs::path& exe) const {
    const fs::path p = proc() / std::to_string(pid);
    fs::create_directories(p / "fd");
    std::ofstream(p / "comm") << comm << "\n";
    fs::create_symlink("socket:[4711]", p / "fd/7");
    fs::create_symlink(exe, p / "exe");
  }

 private:
  test::TempDir tmp_{"proc"};
};

TEST(PortHolder, NamesTheProcessFromAMadeUpProc) {
  const MadeUpProc m;
  // The port is taken according to net/tcp, but no process directory owns the socket. That has to
  // be unknown and not free.
  EXPECT_EQ(findPortHolder(m.proc(), 5757, 1000).state, PortHolder::State::unknown) << "nobody to be seen";
  m.holder(321, "nginx", m.dir() / "nginx");
  PortHolder h = findPortHolder(m.proc(), 5757, 1000);
  EXPECT_EQ(h.state, PortHolder::State::other);
  EXPECT_EQ(h.program, "nginx");
  EXPECT_EQ(h.pid, 321);
  // The process from above still exists, yet it holds no listener on 5758, so that port is free.
  EXPECT_EQ(findPortHolder(m.proc(), 5758, 1000).state, PortHolder::State::free);
}

TEST(PortHolder, FlitzboxOnlyForTheSameUserAndTheSameExecutable) {
  // Says where the exe link of the holder points, compared with the program that asks.
  enum class Exe { ours, oursReplaced, another, unreadable };
  struct Case {
    const char* what;
    const char* comm;
    Exe exe;
    std::uint32_t user;  // who asks; the listener is uid 1000's
    PortHolder::State want;
  } cases[] = {
      {"our program, our user", "flitzbox", Exe::ours, 1000, PortHolder::State::flitzbox},
      {"our program, whatever its comm", "x", Exe::ours, 1000, PortHolder::State::flitzbox},
      {"our program replaced on disk since it started", "flitzbox", Exe::oursReplaced, 1000,
       PortHolder::State::flitzbox},
      {"a name is no proof", "flitzbox-testho", Exe::another, 1000, PortHolder::State::other},
      {"another user's instance, seen by root", "flitzbox", Exe::ours, 0, PortHolder::State::other},
      {"an executable that cannot be read", "flitzbox", Exe::unreadable, 1000, PortHolder::State::other},
  };
  for (const auto& c : cases) {
    // A fresh tree for each case, since the pid and its links can be created only once per tree.
    const MadeUpProc m;
    // Linux appends " (deleted)" to the exe link when the file was removed or replaced while the
    // process runs. That must still count as the same program, so that an update does not make a
    // running Flitzbox look foreign. The file gone is never created, so its link leads nowhere.
    const fs::path exe = c.exe == Exe::ours           ? m.program()
                         : c.exe == Exe::oursReplaced ? fs::path(m.program().native() + " (deleted)")
                         : c.exe == Exe::another      ? m.dir() / "nginx"
                                                      : m.dir() / "gone";
    m.holder(55, c.comm, exe);
    const PortHolder h = findPortHolder(m.proc(), 5757, c.user);
    EXPECT_EQ(h.state, c.want) << c.what;
    // The name is always the one from comm, even if the executable decided that the holder is
    // Flitzbox, as the row with the comm x shows.
    EXPECT_EQ(h.program, c.comm) << c.what;
  }
}

}  // namespace
}  // namespace flitz::reach
