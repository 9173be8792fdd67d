// The real probes, against loopback addresses only.
#include "counter/probe.h"

#include <thread>

#include <gtest/gtest.h>

#include "counter/scan.h"
#include "fake_prober.h"
#include "platform/icmp.h"

namespace counter {
namespace {

using testing::await;
using testing::testIo;
namespace ip = asio::ip;

constexpr std::uint32_t kLoopback = 0x7F000001;

TEST(TcpProbe, OpenAndRefusedByErrorCode) {
  asio::io_context io;
  ip::tcp::acceptor listening(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  std::uint16_t closed = 0;
  {
    ip::tcp::acceptor gone(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    closed = gone.local_endpoint().port();
  }
  EXPECT_EQ(await(tcpConnect(kLoopback, listening.local_endpoint().port(), kConnectTimeout)), Conn::Open);
  EXPECT_EQ(await(tcpConnect(kLoopback, closed, kConnectTimeout)), Conn::Refused);
}

TEST(IcmpProbe, LoopbackEchoesAndConcurrentScansKeepTheirOwnReplies) {
  if (!platform::openIcmp()) GTEST_SKIP() << "this process may not send ICMP echoes (no ping socket, no raw socket)";
  auto prober = openProber();
  ASSERT_TRUE(prober->icmpOn());
  EXPECT_TRUE(await(probeHost(*prober, kLoopback, kProbePorts)) == Via::Icmp);

  // Two scans of the same 64 loopback addresses at once: every echo must be
  // answered to the probe that sent it.
  ScanResult a, b;
  std::thread other([&] { a = scanRangeOpt(testIo(), "127.0.0.1", "127.0.0.64", false); });
  b = scanRangeOpt(testIo(), "127.0.0.64", "127.0.0.1", false);
  other.join();
  for (const auto* r : {&a, &b}) {
    EXPECT_EQ(r->total, 64);
    EXPECT_EQ(r->icmp, 64);
    EXPECT_EQ(r->tcp, 0);
    EXPECT_EQ(r->alive.size(), 64u);
  }
}

}  // namespace
}  // namespace counter
