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

TEST(Ufw, ConfigurationValues) {
  EXPECT_TRUE(ufwEnabled("# /etc/ufw/ufw.conf\nENABLED=yes\nLOGLEVEL=low\n"));
  EXPECT_TRUE(ufwEnabled("ENABLED=\"yes\"\n"));
  EXPECT_FALSE(ufwEnabled("ENABLED=no\n"));
  EXPECT_FALSE(ufwEnabled("#ENABLED=yes\n"));
  EXPECT_FALSE(ufwEnabled("ENABLED=yes\nENABLED=no\n"));
  EXPECT_FALSE(ufwEnabled(""));
  EXPECT_TRUE(ufwDefaultAccepts("DEFAULT_INPUT_POLICY=\"ACCEPT\"\n"));
  EXPECT_FALSE(ufwDefaultAccepts("DEFAULT_INPUT_POLICY=\"DROP\"\nDEFAULT_OUTPUT_POLICY=\"ACCEPT\"\n"));
}

TEST(Ufw, RulesThatLetThePortIn) {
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
  auto write = [&](const char* rel, const char* text) {
    std::filesystem::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  };
  EXPECT_FALSE(readUfw(root).enabled) << "ufw not installed";
  write("etc/ufw/ufw.conf", "ENABLED=yes\n");
  write("etc/default/ufw", "DEFAULT_INPUT_POLICY=\"DROP\"\n");
  UfwFacts facts = readUfw(root);
  EXPECT_TRUE(facts.enabled);
  EXPECT_FALSE(facts.rulesReadable);
  EXPECT_FALSE(facts.profileInstalled);
  write("etc/ufw/user.rules", "### tuple ### allow any 5353,5757 0.0.0.0/0 any 0.0.0.0/0 Flitzbox - in\n");
  write("etc/ufw/applications.d/flitzbox", "[Flitzbox]\n");
  facts = readUfw(root);
  EXPECT_TRUE(facts.rulesReadable);
  EXPECT_TRUE(facts.portOpen);
  EXPECT_TRUE(facts.profileInstalled);
}

TEST(Firewalld, ZoneOpensThroughTargetPortsServicesAndIncludes) {
  const std::map<std::string, ServiceRules> services{
      {"ssh", {{{"22", "tcp"}}, {}}},
      {"mdns", {{{"5353", "udp"}}, {}}},
      {"flitzbox", {{{"5757", "tcp"}}, {"mdns"}}},
      {"loop-a", {{}, {"loop-b"}}},
      {"loop-b", {{}, {"loop-a"}}},
  };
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
  const char* tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:167D 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4713 1 0 100 0 0 10 0\n";
  EXPECT_EQ(listeningInodes(tcp, 5757), (std::vector<std::uint64_t>{4711}));
  EXPECT_EQ(listeningInodes(tcp6, 5757), (std::vector<std::uint64_t>{4713}));
  EXPECT_TRUE(listeningInodes(tcp, 5758).empty());
  EXPECT_TRUE(listeningInodes("", 5757).empty());
}

TEST(PortHolder, NamesTheProcessFromAMadeUpProc) {
  namespace fs = std::filesystem;
  const test::TempDir tmp("proc");
  const fs::path proc = tmp.path();
  fs::create_directories(proc / "net");
  std::ofstream(proc / "net/tcp") << "header\n   0: 00000000:167D 00000000:0000 0A 0:0 0:0 0 1000 0 4711 1\n";
  EXPECT_EQ(findPortHolder(proc, 5757).state, PortHolder::State::unknown) << "nobody to be seen";
  fs::create_directories(proc / "321/fd");
  std::ofstream(proc / "321/comm") << "nginx\n";
  fs::create_symlink("socket:[4711]", proc / "321/fd/7");
  PortHolder h = findPortHolder(proc, 5757);
  EXPECT_EQ(h.state, PortHolder::State::other);
  EXPECT_EQ(h.program, "nginx");
  EXPECT_EQ(h.pid, 321);
  std::ofstream(proc / "321/comm") << "flitzbox-testho\n";
  EXPECT_EQ(findPortHolder(proc, 5757).state, PortHolder::State::flitzbox);
  EXPECT_EQ(findPortHolder(proc, 5758).state, PortHolder::State::free);
}

}  // namespace
}  // namespace flitz::reach
