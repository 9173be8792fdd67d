// The Windows backend's socket options: exclusive, private listeners and the
// probe socket, against loopback sockets of this test.
#include "base/asio.h"  // first: it brings winsock2.h before windows.h

#include <gtest/gtest.h>

#include "counter/probe.h"
#include "platform/sockets.h"

namespace platform {
namespace {

namespace ip = asio::ip;
using boost::system::error_code;
using namespace std::chrono_literals;

bool inheritable(std::uintptr_t handle) {
  DWORD flags = 0;
  EXPECT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(handle), &flags)) << ::GetLastError();
  return flags & HANDLE_FLAG_INHERIT;
}

// A listener on 127.0.0.1, prepared the way the LAN servers prepare theirs.
ip::tcp::acceptor preparedListener(asio::io_context& io, std::uint16_t port) {
  ip::tcp::acceptor a(io);
  a.open(ip::tcp::v4());
  EXPECT_TRUE(prepareListener(static_cast<std::uintptr_t>(a.native_handle())));
  a.bind({ip::address_v4::loopback(), port});
  a.listen();
  return a;
}

TEST(WindowsSockets, APreparedListenerKeepsItsPortAndStaysPrivate) {
  asio::io_context io;
  auto first = preparedListener(io, 0);
  const auto port = first.local_endpoint().port();
  EXPECT_FALSE(inheritable(static_cast<std::uintptr_t>(first.native_handle())));

  // Neither a plain bind nor one asking to share the address may take it.
  for (bool reuse : {false, true}) {
    ip::tcp::acceptor second(io);
    second.open(ip::tcp::v4());
    if (reuse) second.set_option(asio::socket_base::reuse_address(true));
    error_code ec;
    second.bind({ip::address_v4::loopback(), port}, ec);
    EXPECT_TRUE(ec) << "a second socket was bound to the port" << (reuse ? " with SO_REUSEADDR" : "");
  }

  // Once the listener is gone the port is free again at once.
  first.close();
  auto again = preparedListener(io, port);
  EXPECT_EQ(again.local_endpoint().port(), port);
}

TEST(WindowsSockets, KeepSocketPrivateClearsInheritance) {
  asio::io_context io;
  ip::udp::socket s(io, ip::udp::v4());
  auto h = static_cast<std::uintptr_t>(s.native_handle());
  ASSERT_TRUE(::SetHandleInformation(reinterpret_cast<HANDLE>(h), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
  ASSERT_TRUE(inheritable(h));
  keepSocketPrivate(h);
  EXPECT_FALSE(inheritable(h));
}

// The probe's socket (prepared by counter::tcpConnect) still tells an open
// port from a closed one by the connection's outcome.
TEST(WindowsSockets, ProbeConnectsReportOpenAndRefused) {
  asio::io_context io;
  ip::tcp::acceptor open(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  std::uint16_t closed = 0;
  {
    ip::tcp::acceptor gone(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    closed = gone.local_endpoint().port();
  }
  auto probe = [&](std::uint16_t port) {
    auto f = asio::co_spawn(asio::make_strand(io), counter::tcpConnect(0x7F000001, port, counter::kConnectTimeout),
                            asio::use_future);
    io.restart();
    io.run();
    return f.get();
  };
  EXPECT_EQ(probe(open.local_endpoint().port()), counter::Conn::Open);
  EXPECT_EQ(probe(closed), counter::Conn::Refused);
}

TEST(WindowsSockets, PrepareProbeLeavesTheSocketPrivate) {
  asio::io_context io;
  ip::tcp::socket s(io, ip::tcp::v4());
  auto h = static_cast<std::uintptr_t>(s.native_handle());
  ASSERT_TRUE(::SetHandleInformation(reinterpret_cast<HANDLE>(h), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
  prepareProbe(h);
  EXPECT_FALSE(inheritable(h));
}

}  // namespace
}  // namespace platform
