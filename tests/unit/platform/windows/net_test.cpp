// The Windows backend's interface list and reverse lookups, on this machine's
// loopback adapter.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "base/paths.h"
#include "base/strings.h"
#include "platform/net.h"
#include "platform/ports.h"
#include "platform/process.h"
#include "platform/resolver.h"
#include "platform/sys.h"

namespace platform {
namespace {

// The bits set in `mask` form one run from the top.
bool contiguous(const std::vector<std::uint8_t>& mask) {
  bool zeroSeen = false;
  for (std::uint8_t byte : mask)
    for (int bit = 7; bit >= 0; --bit) {
      bool one = (byte >> bit) & 1;
      if (one && zeroSeen) return false;
      if (!one) zeroSeen = true;
    }
  return true;
}

TEST(WindowsInterfaces, LoopbackAdapterCarries127001WithASlash8Mask) {
  auto list = interfaces();
  ASSERT_TRUE(list) << list.error().message;
  auto lo = std::find_if(list->begin(), list->end(), [](const Iface& i) { return i.loopback; });
  ASSERT_NE(lo, list->end()) << "no loopback adapter in the list";
  EXPECT_TRUE(lo->up);
  EXPECT_FALSE(lo->name.empty());
  EXPECT_TRUE(base::isValidUtf8(lo->name));
  EXPECT_GT(lo->index, 0);

  const std::vector<std::uint8_t> v4{127, 0, 0, 1}, slash8{255, 0, 0, 0};
  auto found = std::find_if(lo->addrs.begin(), lo->addrs.end(), [&](const IfAddr& a) { return a.ip == v4; });
  ASSERT_NE(found, lo->addrs.end()) << "127.0.0.1 missing on " << lo->name;
  EXPECT_EQ(found->mask, slash8);
}

TEST(WindowsInterfaces, EveryAddressHasAPrefixMaskOfItsOwnLength) {
  auto list = interfaces();
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_FALSE(list->empty());
  for (const auto& i : *list) {
    EXPECT_TRUE(base::isValidUtf8(i.name)) << i.name;
    for (const auto& a : i.addrs) {
      ASSERT_TRUE(a.ip.size() == 4 || a.ip.size() == 16) << i.name;
      EXPECT_EQ(a.mask.size(), a.ip.size()) << i.name;
      EXPECT_TRUE(contiguous(a.mask)) << i.name;
    }
  }
}

TEST(WindowsResolver, LoopbackHasAName) {
  auto name = reverseName(0x7F000001);
  ASSERT_TRUE(name) << "no name for 127.0.0.1";
  EXPECT_FALSE(name->empty());
  EXPECT_TRUE(base::isValidUtf8(*name));
}

// A listening socket of this process on the loopback port: found with this
// process and its program, or, where the system names no owners (Wine 8),
// found as a listener without one.
TEST(WindowsPorts, ListenersOnALoopbackPort) {
  auto listenOn = [](int family, const char* addr) -> std::pair<SOCKET, std::uint16_t> {
    SOCKET s = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_storage ss{};
    int len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, addr, &a->sin_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, addr, &a->sin6_addr);
      len = sizeof *a;
    }
    if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(s, 4) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      ::closesocket(s);
      return {INVALID_SOCKET, 0};
    }
    auto port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return {s, port};
  };
  for (auto [family, addr] : {std::pair{AF_INET, "127.0.0.1"}, std::pair{AF_INET, "0.0.0.0"}}) {
    auto [s, port] = listenOn(family, addr);
    ASSERT_NE(s, INVALID_SOCKET) << addr;
    auto got = loopbackListeners(port);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->size(), 1u) << addr;
    const auto& l = got->front();
    if (l.ownersUnnamed) {
      EXPECT_EQ(l.pid, 0);
      EXPECT_TRUE(l.program.empty());
    } else {
      EXPECT_EQ(l.pid, processId()) << addr;
      EXPECT_TRUE(samePath(l.program, exePath())) << base::u8str(l.program);
    }
    ::closesocket(s);
    EXPECT_TRUE(loopbackListeners(port)->empty()) << addr;
  }
  // ::1 takes no connection to 127.0.0.1.
  auto [s6, port6] = listenOn(AF_INET6, "::1");
  if (s6 != INVALID_SOCKET) {
    EXPECT_TRUE(loopbackListeners(port6)->empty());
    ::closesocket(s6);
  }
}

}  // namespace
}  // namespace platform
