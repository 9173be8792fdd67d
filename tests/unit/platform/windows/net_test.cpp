// The Windows backend's interface list and reverse lookups, on this machine's
// loopback adapter.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/strings.h"
#include "platform/net.h"
#include "platform/resolver.h"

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

}  // namespace
}  // namespace platform
