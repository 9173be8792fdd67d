#include "base/ticker.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Ticker, DropsTicksBeyondOnePending) {
  base::ManualClock clock;
  auto t0 = clock.now();
  Ticker t(t0, 10s);
  t.poll(t0 + 9s);
  EXPECT_FALSE(t.takePending());
  t.poll(t0 + 47s);
  EXPECT_TRUE(t.takePending());
  EXPECT_FALSE(t.takePending());
  EXPECT_EQ(t.next(), t0 + 50s);
}

}  // namespace
}  // namespace base
