#include "base/gzip.h"

#include <gtest/gtest.h>

#include <random>

namespace base {
namespace {

TEST(Gzip, RoundTripsAndRefusesDamage) {
  std::mt19937 rng(7);
  std::string noise(3 << 20, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  const std::string inputs[] = {"", "a", std::string(5 << 20, 'x'), noise};
  for (const auto& in : inputs) {
    for (int level : {1, 9}) {
      auto z = gzip(in, level);
      ASSERT_TRUE(z);
      EXPECT_EQ(gunzip(*z, in.size()), in) << in.size() << " at level " << level;
    }
  }
  auto z = gzip(std::string(100000, 'q'));
  ASSERT_TRUE(z);
  EXPECT_FALSE(gunzip(*z, 99999)) << "longer than the limit";
  EXPECT_FALSE(gunzip(z->substr(0, z->size() - 1), 1 << 20)) << "cut short";
  EXPECT_FALSE(gunzip(*z + "x", 1 << 20)) << "bytes after the stream";
  std::string flipped = *z;
  flipped[flipped.size() - 6] ^= 1;  // the CRC
  EXPECT_FALSE(gunzip(flipped, 1 << 20));
  EXPECT_FALSE(gunzip("", 1 << 20));
  EXPECT_FALSE(gunzip("not gzip at all", 1 << 20));
}

}  // namespace
}  // namespace base
