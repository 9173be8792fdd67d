#include "counter/namescan.h"

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "fake_prober.h"
#include "printers.h"
#include "net/ipv4.h"
#include "test_env.h"

namespace counter {
namespace {

using testing::await;
using testing::testIo;
using testing::FakeProber;
namespace ip = asio::ip;

std::uint32_t addr(const char* s) { return *net::parseIPv4(s); }

TEST(NameScan, AddressListIsCappedAt1024) {
  auto r = ipRange("10.0.15.255", "10.0.0.0");
  ASSERT_EQ(r.size(), 1024u);
  EXPECT_EQ(r.front(), "10.0.0.0");
  EXPECT_EQ(r.back(), "10.0.3.255");
  EXPECT_EQ(ipRange("255.255.255.254", "255.255.255.255"), (std::vector<std::string>{"255.255.255.254", "255.255.255.255"}));
  EXPECT_TRUE(ipRange("10.0.0.1", "").empty());
  EXPECT_TRUE(ipRange("10.0.0.1", "::1").empty());
}

TEST(NameScan, LocalRangeComesFromTheFirstUsableInterface) {
  auto v4 = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return platform::IfAddr{{a, b, c, d}, {255, 255, 0, 0}};
  };
  platform::Iface lo{.name = "lo", .up = true, .loopback = true, .addrs = {v4(127, 0, 0, 1)}};
  platform::Iface down{.name = "eth0", .up = false, .addrs = {v4(10, 0, 0, 5)}};
  platform::Iface linkLocalOnly{.name = "eth1", .up = true, .addrs = {v4(169, 254, 9, 9)}};
  platform::Iface vm{.name = "vEthernet (Default Switch)",
                 .up = true,
                 .addrs = {platform::IfAddr{std::vector<std::uint8_t>(16, 0), std::vector<std::uint8_t>(16, 0xFF)},
                           v4(169, 254, 3, 4), v4(192, 168, 8, 20)}};
  auto r = localRangeOf({lo, down, linkLocalOnly, vm});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "192.168.8.1");
  EXPECT_EQ(r->second, "192.168.8.254");
  EXPECT_FALSE(localRangeOf({lo, down, linkLocalOnly}));
}

std::vector<std::uint8_t> nbReply(std::uint8_t txHi, std::uint8_t txLo, const std::string& name) {
  std::vector<std::uint8_t> r(56, 0);
  r[0] = txHi;
  r[1] = txLo;
  r.push_back(1);
  std::string n = name;
  n.resize(15, ' ');
  r.insert(r.end(), n.begin(), n.end());
  r.insert(r.end(), {0x00, 0x04, 0x00, 0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E});
  return r;
}

TEST(NameScan, OnlyTheQueriedHostsAnswerToOurQueryCounts) {
  asio::io_context io;
  ip::udp::socket host(io, ip::udp::endpoint(ip::address_v4::loopback(), 0));
  const auto port = host.local_endpoint().port();
  ip::udp::socket otherPort(io, ip::udp::endpoint(ip::address_v4::loopback(), 0));
  // Wine binds every loopback address as 127.0.0.1, so a reply from another
  // address cannot be staged there.
  std::optional<ip::udp::socket> otherAddr;
  if (!testenv::underWine()) otherAddr.emplace(io, ip::udp::endpoint(ip::make_address_v4("127.0.0.2"), port));
  std::vector<std::uint8_t> query(100);
  std::thread peer([&] {
    ip::udp::endpoint client;
    query.resize(host.receive_from(asio::buffer(query), client));
    otherPort.send_to(asio::buffer(nbReply(0x81, 0x82, "WRONG-PORT")), client);
    if (otherAddr) otherAddr->send_to(asio::buffer(nbReply(0x81, 0x82, "WRONG-ADDR")), client);
    host.send_to(asio::buffer(nbReply(0x12, 0x34, "WRONG-TXID")), client);
    host.send_to(asio::buffer(nbReply(0x81, 0x82, "PC-01")), client);
  });
  auto got = await(nbnsQuery(addr("127.0.0.1"), port, std::chrono::seconds(5)));
  peer.join();
  auto want = nbstatQuery();
  EXPECT_EQ(query, std::vector<std::uint8_t>(want.begin(), want.end()));
  EXPECT_EQ(got, (NbStat{"PC-01", "", "00-1A-2B-3C-4D-5E"}));
}

TEST(NameScan, SilenceOrAShortReplyGivesNothing) {
  asio::io_context io;
  {
    ip::udp::socket silent(io, ip::udp::endpoint(ip::address_v4::loopback(), 0));
    EXPECT_EQ(await(nbnsQuery(addr("127.0.0.1"), silent.local_endpoint().port(), std::chrono::milliseconds(100))),
              NbStat{});
  }
  ip::udp::socket host(io, ip::udp::endpoint(ip::address_v4::loopback(), 0));
  const auto port = host.local_endpoint().port();

  std::thread peer([&] {
    std::array<std::uint8_t, 100> buf{};
    ip::udp::endpoint client;
    host.receive_from(asio::buffer(buf), client);
    auto shortReply = nbReply(0x81, 0x82, "PC-01");
    shortReply.resize(56);
    host.send_to(asio::buffer(shortReply), client);
    host.send_to(asio::buffer(nbReply(0x81, 0x82, "TOO-LATE")), client);
  });
  EXPECT_EQ(await(nbnsQuery(addr("127.0.0.1"), port, std::chrono::seconds(5))), NbStat{});
  peer.join();
}

asio::awaitable<NbStat> scriptedNbns(std::uint32_t a) {
  if (a == addr("10.0.0.1")) co_return NbStat{"PC1", "WG", ""};
  if (a == addr("10.0.0.3")) co_return NbStat{"", "", "00-11-22-33-44-55"};
  if (a == addr("10.0.0.5")) co_return NbStat{"PC5", "", "00-AA-BB-CC-DD-EE"};
  co_return NbStat{};
}

TEST(NameScan, RowsInAddressOrderWithReverseNamesForLiveOrNamedHosts) {
  FakeProber prober({{addr("10.0.0.2"), {.echo = true}}, {addr("10.0.0.5"), {.ports = {3389}}}});
  std::mutex mu;
  std::vector<std::string> looked;
  NameProbes probes{
      .prober = &prober,
      .nbns = scriptedNbns,
      .rdns = [&](std::uint32_t a) -> asio::awaitable<std::string> {
        std::lock_guard lk(mu);
        looked.push_back(net::formatIPv4(a));
        co_return a == addr("10.0.0.2") ? "" : "pc-" + std::to_string(a & 0xFF) + ".lan";
      },
  };
  std::vector<std::uint32_t> addrs;
  for (auto a : ipRange("10.0.0.1", "10.0.0.5")) addrs.push_back(addr(a.c_str()));
  bool complete = false;
  auto rows = scanNames(testIo(), addrs, probes, {}, complete);
  EXPECT_TRUE(complete);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], (NsRow{"10.0.0.1", "PC1", "", "WG", "pc-1.lan", false, ""}));
  EXPECT_EQ(rows[1], (NsRow{"10.0.0.2", "", "", "", "", true, "icmp"}));
  EXPECT_EQ(rows[2], (NsRow{"10.0.0.3", "", "00-11-22-33-44-55", "", "", false, ""}));
  EXPECT_EQ(rows[3], (NsRow{"10.0.0.4", "", "", "", "", false, ""}));
  EXPECT_EQ(rows[4], (NsRow{"10.0.0.5", "PC5", "00-AA-BB-CC-DD-EE", "", "pc-5.lan", true, "tcp"}));
  std::sort(looked.begin(), looked.end());
  EXPECT_EQ(looked, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.5"}));
  std::vector<bool> kept;
  for (auto& r : rows) kept.push_back(keepRow(r));
  EXPECT_EQ(kept, (std::vector<bool>{true, true, true, false, true}));

  EXPECT_EQ(nameScanReport("C1", {rows[4]}, "T-9"),
            R"({"code":"C1","rows":[{"ip":"10.0.0.5","name":"PC5","mac":"00-AA-BB-CC-DD-EE","workgroup":"",)"
            R"("rdns":"pc-5.lan","alive":true,"via":"tcp"}],"token":"T-9","ver":"1.7.14"})");
  EXPECT_EQ(nameScanReport("C1", {}, "T"), R"({"code":"C1","rows":[],"token":"T","ver":"1.7.14"})");
}

}  // namespace
}  // namespace counter
