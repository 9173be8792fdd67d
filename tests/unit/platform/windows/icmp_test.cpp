// The Windows backend's ICMP echo: the system's echo service on loopback
// addresses, many echoes in flight on one thread, and a scan that stops with
// echoes still pending.
#include "platform/icmp.h"  // Asio first: it brings winsock2.h before windows.h

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kLoopback = 0x7F000001;  // 127.0.0.1
const std::string kPayload = "hv-ping";
constexpr auto kTimeout = 300ms;

// Runs `aw` on a strand of its own io_context and returns its result.
bool runEcho(std::shared_ptr<IcmpEcho> icmp, std::uint32_t ip) {
  asio::io_context io;
  auto f = asio::co_spawn(asio::make_strand(io), icmp->echo(ip, kPayload, kTimeout), asio::use_future);
  io.run();
  return f.get();
}

TEST(WindowsIcmp, LoopbackAnswersThroughTheSystemService) {
  auto icmp = openIcmp();
  ASSERT_TRUE(icmp) << "IcmpCreateFile failed";
  EXPECT_EQ(icmp->kind(), IcmpKind::Native);
  EXPECT_TRUE(runEcho(icmp, kLoopback));
  // The handle serves the whole scan: a second echo on it answers too.
  EXPECT_TRUE(runEcho(icmp, kLoopback));
}

TEST(WindowsIcmp, SixtyFourEchoesInFlightOnOneThreadEachGetTheirAnswer) {
  auto icmp = openIcmp();
  ASSERT_TRUE(icmp);
  asio::io_context io;  // one thread: the echoes can only overlap if none blocks it
  std::vector<std::future<bool>> results;
  for (std::uint32_t host = 1; host <= 64; ++host)
    results.push_back(
        asio::co_spawn(asio::make_strand(io), icmp->echo(0x7F000000 | host, kPayload, kTimeout), asio::use_future));
  io.run();
  int answered = 0;
  for (auto& r : results) answered += r.get() ? 1 : 0;
  EXPECT_EQ(answered, 64);
}

// The scan stops with echoes pending: their coroutines are destroyed with the
// io_context before the system has reported them. The buffers the system
// still writes to must outlive that, and the handle must close cleanly.
TEST(WindowsIcmp, AScanStoppedMidFlightLeavesNothingBehind) {
  {
    auto warm = openIcmp();  // the first use loads what the service needs
    ASSERT_TRUE(warm);
    ASSERT_TRUE(runEcho(warm, kLoopback));
  }
  DWORD before = 0, after = 0;
  ASSERT_TRUE(::GetProcessHandleCount(::GetCurrentProcess(), &before));
  for (int round = 0; round < 3; ++round) {
    auto icmp = openIcmp();
    ASSERT_TRUE(icmp);
    {
      asio::io_context io;
      for (std::uint32_t host = 1; host <= 64; ++host)
        asio::co_spawn(asio::make_strand(io), icmp->echo(0x7F000000 | host, kPayload, kTimeout), asio::detached);
      // Start them all, then stop before any report is handled.
      io.poll();
      io.stop();
    }  // pending echoes destroyed here
  }    // the handle closes here, after the system let go of every buffer
  ASSERT_TRUE(::GetProcessHandleCount(::GetCurrentProcess(), &after));
  EXPECT_LE(after, before) << "events or handles of abandoned echoes were not closed";

  auto again = openIcmp();
  ASSERT_TRUE(again);
  EXPECT_TRUE(runEcho(again, kLoopback));
}

}  // namespace
}  // namespace platform
