#include "app/lanaddr.h"

#include <gtest/gtest.h>

#include "net/ipv4.h"

namespace app {
namespace {

std::vector<std::uint8_t> v4(const char* dotted) {
  auto ip = *net::parseIPv4(dotted);
  return {static_cast<std::uint8_t>(ip >> 24), static_cast<std::uint8_t>(ip >> 16), static_cast<std::uint8_t>(ip >> 8),
          static_cast<std::uint8_t>(ip)};
}

platform::Iface nic(std::string name, std::vector<std::pair<const char*, const char*>> addrs,
                std::vector<std::uint8_t> hw = {0x3c, 0x52, 0x82, 0x01, 0x02, 0x03}, bool up = true,
                bool loopback = false) {
  platform::Iface i;
  i.name = std::move(name);
  i.hw = std::move(hw);
  i.up = up;
  i.loopback = loopback;
  for (auto [ip, mask] : addrs) i.addrs.push_back({v4(ip), v4(mask)});
  return i;
}

TEST(LanAddr, PrivateRanges) {
  struct Case {
    const char* ip;
    bool priv;
  } cases[] = {{"10.0.0.1", true},     {"172.15.0.9", false},   {"172.16.0.1", true},  {"172.31.255.1", true},
               {"172.32.0.1", false},  {"192.168.5.20", true},  {"192.169.0.1", false}, {"203.0.113.7", false},
               {"127.0.0.1", false},   {"169.254.1.1", false}};
  for (const auto& c : cases) EXPECT_EQ(privateV4(v4(c.ip)), c.priv) << c.ip;
  const std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 0, 1};
  EXPECT_TRUE(privateV4(mapped));
  const std::uint8_t v6[16] = {0xfd};
  EXPECT_FALSE(privateV4(v6));
}

TEST(LanAddr, VirtualNamesAndVendors) {
  for (const char* name : {"vEthernet (WSL)", "VMware Network Adapter VMnet8", "VirtualBox Host-Only", "Hyper-V",
                           "TAP-Windows Adapter", "tun0", "docker0", "Tailscale", "ZeroTier One", "Loopback Pseudo",
                           "Bluetooth 网络连接", "蓝牙网络连接"})
    EXPECT_TRUE(virtualNIC(name)) << name;
  EXPECT_FALSE(virtualNIC("以太网"));
  EXPECT_FALSE(virtualNIC("eth0"));
  EXPECT_TRUE(virtualNIC("Realtek Tunable"));  // plain substring test: "tun"

  EXPECT_TRUE(virtualMAC(std::vector<std::uint8_t>{0x00, 0x15, 0x5D, 0x01, 0x02, 0x03}));
  EXPECT_TRUE(virtualMAC(std::vector<std::uint8_t>{0x08, 0x00, 0x27, 0, 0, 0}));
  EXPECT_FALSE(virtualMAC(std::vector<std::uint8_t>{0x3c, 0x52, 0x82, 0, 0, 0}));
  EXPECT_FALSE(virtualMAC(std::vector<std::uint8_t>{0x00, 0x15}));
}

TEST(LanAddr, LanAddressesTable) {
  struct Case {
    const char* what;
    std::vector<platform::Iface> ifaces;
    std::vector<std::string> lan;
  } cases[] = {
      {"physical private", {nic("以太网", {{"192.168.1.20", "255.255.255.0"}})}, {"192.168.1.20"}},
      {"vEthernet never counts", {nic("vEthernet (Default Switch)", {{"172.20.0.1", "255.255.240.0"}})}, {}},
      {"Hyper-V vendor prefix never counts",
       {nic("以太网 2", {{"192.168.9.9", "255.255.255.0"}}, {0x00, 0x15, 0x5D, 1, 2, 3})},
       {}},
      {"public address contributes nothing", {nic("eth0", {{"203.0.113.7", "255.255.255.0"}})}, {}},
      {"172.15 is not private", {nic("eth0", {{"172.15.0.9", "255.255.0.0"}})}, {}},
      {"172.31.255.1 is", {nic("eth0", {{"172.31.255.1", "255.255.0.0"}})}, {"172.31.255.1"}},
      {"down adapter never counts", {nic("eth0", {{"10.0.0.2", "255.0.0.0"}}, {1, 2, 3, 4, 5, 6}, false)}, {}},
      {"loopback never counts", {nic("lo", {{"10.9.9.9", "255.0.0.0"}}, {}, true, true)}, {}},
      {"five addresses: first four in order",
       {nic("eth0", {{"10.0.0.1", "255.0.0.0"}, {"10.0.0.2", "255.0.0.0"}, {"10.0.0.3", "255.0.0.0"}}),
        nic("eth1", {{"192.168.0.1", "255.255.255.0"}, {"192.168.0.2", "255.255.255.0"}})},
       {"10.0.0.1", "10.0.0.2", "10.0.0.3", "192.168.0.1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lanIPv4sOf(c.ifaces), c.lan) << c.what;
}

TEST(LanAddr, LocalNetsNarrowWideAndBrokenMasks) {
  struct Case {
    const char* ip;
    const char* mask;
    const char* net;
    const char* wantMask;
  } cases[] = {
      {"10.1.2.3", "255.255.255.128", "10.1.2.0", "255.255.255.128"},
      {"10.1.2.3", "255.0.0.0", "10.1.2.0", "255.255.255.0"},
      {"192.168.5.20", "255.255.0.0", "192.168.5.0", "255.255.255.0"},
      {"192.168.5.20", "255.255.255.255", "192.168.5.20", "255.255.255.255"},
      {"192.168.5.20", "255.0.255.0", "192.168.5.0", "255.255.255.0"},  // not contiguous
  };
  for (const auto& c : cases) {
    auto nets = localNetsOf({nic("eth0", {{c.ip, c.mask}})});
    ASSERT_EQ(nets.size(), 1u) << c.ip << "/" << c.mask;
    EXPECT_EQ(net::formatIPv4(nets[0].addr), c.net) << c.ip << "/" << c.mask;
    EXPECT_EQ(net::formatIPv4(nets[0].mask), c.wantMask) << c.ip << "/" << c.mask;
  }
  // Duplicates stay; virtual and public addresses are left out.
  auto nets = localNetsOf({nic("eth0", {{"192.168.1.2", "255.255.255.0"}, {"192.168.1.3", "255.255.255.0"}}),
                           nic("docker0", {{"172.17.0.1", "255.255.0.0"}}),
                           nic("eth1", {{"8.8.8.8", "255.255.255.0"}})});
  ASSERT_EQ(nets.size(), 2u);
  EXPECT_EQ(nets[0], nets[1]);
  EXPECT_TRUE(nets[0].contains(*net::parseIPv4("192.168.1.254")));
  EXPECT_FALSE(nets[0].contains(*net::parseIPv4("192.168.0.1")));
}

TEST(LanAddr, PrefixLength) {
  EXPECT_EQ(prefixLength(v4("255.255.255.0")), 24);
  EXPECT_EQ(prefixLength(v4("255.255.254.0")), 23);
  EXPECT_EQ(prefixLength(v4("255.255.255.255")), 32);
  EXPECT_EQ(prefixLength(v4("0.0.0.0")), 0);
  EXPECT_EQ(prefixLength(v4("255.0.255.0")), 0);
  EXPECT_EQ(prefixLength(v4("255.255.253.0")), 0);
}

}  // namespace
}  // namespace app
