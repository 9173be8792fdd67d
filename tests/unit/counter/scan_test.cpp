#include "counter/scan.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "fake_prober.h"
#include "printers.h"
#include "net/bounded.h"
#include "net/ipv4.h"

namespace counter {
namespace {

using testing::FakeProber;
using testing::testIo;
using testing::Host;

std::uint32_t ip(const char* s) { return *net::parseIPv4(s); }

std::vector<std::string> ips(const std::vector<AliveHost>& alive) {
  std::vector<std::string> out;
  for (const auto& h : alive) out.push_back(h.ip);
  return out;
}

TEST(AddrRange, OrderCapAndTheTopOfTheAddressSpace) {
  struct Case {
    const char* from;
    const char* to;
    const char* lo;
    const char* hi;
    std::uint64_t size;
  };
  for (const Case& c : std::vector<Case>{
           {"192.168.1.200", "192.168.1.10", "192.168.1.10", "192.168.1.200", 191},
           {"10.0.0.0", "10.0.255.255", "10.0.0.0", "10.0.4.0", 1025},
           {"255.255.255.0", "255.255.255.255", "255.255.255.0", "255.255.255.255", 256},
           {"255.255.255.255", "255.255.255.255", "255.255.255.255", "255.255.255.255", 1},
           {"255.255.255.255", "0.0.0.0", "0.0.0.0", "0.0.4.0", 1025},
           {"::ffff:10.1.1.1", "10.1.1.3", "10.1.1.1", "10.1.1.3", 3},
       }) {
    auto r = addrRange(c.from, c.to, kMaxRangeAddrs);
    ASSERT_TRUE(r) << c.from << " " << c.to;
    EXPECT_EQ(r->lo, ip(c.lo)) << c.from;
    EXPECT_EQ(r->hi, ip(c.hi)) << c.from;
    EXPECT_EQ(r->size(), c.size) << c.from;
  }
  for (auto [from, to] : std::vector<std::pair<const char*, const char*>>{
           {"fe80::1", "10.0.0.1"}, {"10.0.0.1", "10.0.0"}, {"10.0.0.256", "10.0.0.1"}, {"", "10.0.0.1"}, {" 10.0.0.1", "10.0.0.2"}})
    EXPECT_FALSE(addrRange(from, to, kMaxRangeAddrs)) << from << " " << to;
}

TEST(RangeScan, CountsLiveHostsByProbeAndCoversTheTotal) {
  FakeProber prober({{ip("10.0.0.2"), {.echo = true}},
                     {ip("10.0.0.3"), {.ports = {445}}},
                     {ip("10.0.0.5"), {.ports = {3389}}},
                     {ip("10.0.0.6"), {.ports = {80}}}});
  auto r = scanRangeWith(testIo(), prober, "10.0.0.6", "10.0.0.1", false, {});
  auto found = r.alive;
  std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.ip < b.ip; });
  EXPECT_EQ(found, (std::vector<AliveHost>{{"10.0.0.2", "icmp"}, {"10.0.0.3", "tcp"}, {"10.0.0.5", "tcp"}}));
  EXPECT_EQ(r.icmp, 1);
  EXPECT_EQ(r.tcp, 2);
  EXPECT_EQ(r.total, 6);
  EXPECT_FALSE(r.cancelled);
  // Every address is echoed; TCP (all three ports, in order) only where the echo failed.
  EXPECT_EQ(prober.echoed().size(), 6u);
  auto tcp = prober.connected();
  EXPECT_EQ(tcp.size(), 5u);
  EXPECT_FALSE(tcp.count(ip("10.0.0.2")));
  EXPECT_EQ(tcp[ip("10.0.0.1")], (std::vector<std::uint16_t>{445, 135, 3389}));
}

TEST(RangeScan, RestrictedToLocalNetworksAndPort445) {
  FakeProber prober({{ip("10.0.0.251"), {.echo = true}}, {ip("10.0.1.3"), {.ports = {445}}}});
  std::vector<app::Net> nets{{ip("10.0.1.0"), 0xFFFFFF00u}};
  auto r = scanRangeWith(testIo(), prober, "10.0.0.250", "10.0.1.5", true, nets);
  EXPECT_EQ(r.total, 12);
  EXPECT_EQ(r.alive, (std::vector<AliveHost>{{"10.0.1.3", "tcp"}}));
  auto echoed = prober.echoed();
  std::sort(echoed.begin(), echoed.end());
  ASSERT_EQ(echoed.size(), 6u);  // 10.0.1.0 - 10.0.1.5 only
  EXPECT_EQ(echoed.front(), ip("10.0.1.0"));
  for (auto& [addr, ports] : prober.connected()) EXPECT_EQ(ports, (std::vector<std::uint16_t>{445})) << addr;

  FakeProber none({});
  auto r2 = scanRangeWith(testIo(), none, "192.168.0.1", "192.168.1.254", true, {});
  EXPECT_EQ(r2.total, 510);
  EXPECT_TRUE(none.echoed().empty());
}

TEST(RangeScan, UnusableRangesAndTheWholeAddressSpaceEnd) {
  FakeProber prober({});
  auto bad = scanRangeWith(testIo(), prober, "10.0.0.1", "2001:db8::1", false, {});
  EXPECT_EQ(bad.total, 0);
  EXPECT_TRUE(bad.alive.empty());
  EXPECT_TRUE(prober.echoed().empty());

  for (auto [from, to, total] : std::vector<std::tuple<const char*, const char*, std::int64_t>>{
           {"0.0.0.0", "255.255.255.255", 1025}, {"255.255.255.255", "255.255.254.0", 512}}) {
    FakeProber p({});
    auto r = scanRangeWith(testIo(), p, from, to, false, {});
    EXPECT_EQ(r.total, total);
    EXPECT_EQ(static_cast<std::int64_t>(p.echoed().size()), total);
  }
}

TEST(RangeScan, WithoutIcmpHostsAreFoundByTcp) {
  FakeProber prober({{ip("10.0.0.1"), {.echo = true, .ports = {135}}}, {ip("10.0.0.2"), {.echo = true}}}, false);
  auto r = scanRangeWith(testIo(), prober, "10.0.0.1", "10.0.0.2", false, {});
  EXPECT_EQ(r.alive, (std::vector<AliveHost>{{"10.0.0.1", "tcp"}}));
  EXPECT_EQ(r.icmp, 0);
  EXPECT_EQ(r.tcp, 1);
  EXPECT_TRUE(prober.echoed().empty());
}

TEST(CleanPingList, DropsJunkReservedAndRepeatsKeepsOrder) {
  EXPECT_EQ(cleanPingList({" 192.168.1.5 ", "192.168.1.5", "192.168.1.255", "127.0.0.1", "no address", "10.0.0.7",
                           "0.0.0.0", "224.0.0.1", "239.255.255.250", "255.255.255.255", "::ffff:10.0.0.7",
                           "172.16.0.1\t", "fe80::1", "240.0.0.1"}),
            (std::vector<std::string>{"192.168.1.5", "10.0.0.7", "172.16.0.1", "240.0.0.1"}));
  std::vector<std::string> many;
  for (int i = 0; i < 1100; ++i) many.push_back(u2ip(ip("10.1.0.0") + static_cast<std::uint32_t>(i) * 256 + 1));
  auto cleaned = cleanPingList(many);
  ASSERT_EQ(cleaned.size(), kMaxListAddrs);
  EXPECT_EQ(cleaned.back(), many[kMaxListAddrs - 1]);
}

TEST(ListScan, CanaryDecidesWhatIsProbed) {
  const std::vector<std::string> list{"10.0.0.1", "10.0.0.2", "10.0.0.1", "10.0.0.3", "127.0.0.1"};
  const std::map<std::uint32_t, Host> lan{{ip("10.0.0.1"), {.echo = true}}, {ip("10.0.0.2"), {.ports = {445}}}};

  {  // a quiet canary: ICMP and TCP on 445 alone
    FakeProber p(lan);
    auto r = scanListWith(testIo(), p, list);
    auto found = r.alive;
    std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.ip < b.ip; });
    EXPECT_EQ(found, (std::vector<AliveHost>{{"10.0.0.1", "icmp"}, {"10.0.0.2", "tcp"}}));
    EXPECT_EQ(r.total, 3);
    EXPECT_EQ(p.echoed().front(), kCanary);
    for (auto& [addr, ports] : p.connected()) EXPECT_EQ(ports, (std::vector<std::uint16_t>{445})) << addr;
  }
  {  // something echoes for every address: nothing is probed, nothing reported
    auto all = lan;
    all[kCanary] = {.echo = true};
    FakeProber p(all);
    auto r = scanListWith(testIo(), p, list);
    EXPECT_TRUE(r.alive.empty());
    EXPECT_EQ(r.icmp + r.tcp, 0);
    EXPECT_EQ(r.total, 3);
    EXPECT_EQ(p.echoed(), std::vector<std::uint32_t>{kCanary});
  }
  {  // something resets 445 for every address: TCP is left out
    auto all = lan;
    all[kCanary] = {.ports = {445}};
    FakeProber p(all);
    auto r = scanListWith(testIo(), p, list);
    EXPECT_EQ(r.alive, (std::vector<AliveHost>{{"10.0.0.1", "icmp"}}));
    EXPECT_EQ(p.connected().size(), 1u);  // the canary only
  }
}

// The bounded runner on its own: order of starts, the slot limit, stop, faults.
TEST(RunBounded, StartsInOrderWithinTheSlotsFinishesAnyOrderAndStopsLaunching) {
  FakeProber prober({});
  prober.gateAll();
  std::stop_source stop;
  std::atomic<std::size_t> started = 0;
  std::vector<std::uint32_t> starts, ends;
  std::mutex mu;
  auto record = [&](std::vector<std::uint32_t>& v, std::size_t i) {
    std::lock_guard lk(mu);
    v.push_back(static_cast<std::uint32_t>(i));
  };
  auto endsSoFar = [&] {
    std::lock_guard lk(mu);
    return ends.size();
  };
  auto body = [&](std::size_t i) -> asio::awaitable<void> {
    co_await prober.icmp(static_cast<std::uint32_t>(i));
    record(ends, i);
  };
  std::thread run([&] {
    // Launch order is recorded where the runner launches a task; the bodies
    // themselves may begin on either runtime thread.
    started = net::runBounded(testIo(), 
        10, 3,
        [&](std::size_t i) {
          record(starts, i);
          return body(i);
        },
        stop.get_token());
  });
  // Three slots: 0, 1 and 2 start; each end lets exactly the next one in.
  EXPECT_TRUE(prober.waitHeld({0, 1, 2})) << ::testing::PrintToString(prober.held());
  prober.release(1);
  EXPECT_TRUE(prober.waitHeld({0, 2, 3})) << ::testing::PrintToString(prober.held());
  prober.release(3);
  EXPECT_TRUE(prober.waitHeld({0, 2, 4})) << ::testing::PrintToString(prober.held());
  stop.request_stop();
  for (std::uint32_t i : {4, 0, 2}) {
    std::size_t before = endsSoFar();
    prober.release(i);
    ASSERT_TRUE(testing::waitUntil([&] { return endsSoFar() > before; }));
  }
  run.join();
  EXPECT_EQ(started, 5u);
  EXPECT_EQ(starts, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(ends, (std::vector<std::uint32_t>{1, 3, 4, 0, 2}));
}

TEST(RunBounded, RethrowsAFaultAfterTheOthersEnd) {
  std::atomic<int> ran = 0;
  EXPECT_THROW(net::runBounded(testIo(), 5, 2,
                          [&](std::size_t i) -> asio::awaitable<void> {
                            ++ran;
                            if (i == 1) throw std::runtime_error("boom");
                            co_return;
                          }),
               std::runtime_error);
  EXPECT_EQ(ran, 5);
}

}  // namespace
}  // namespace counter
