#include "counter/beats.h"

#include <gtest/gtest.h>

namespace counter {
namespace {

TEST(BeatTable, LatestRecordPerSeatAndFreshness) {
  base::ManualClock clock;
  BeatTable t(clock);
  EXPECT_TRUE(t.record({.no = "12", .host = "a"}));
  clock.advance(std::chrono::seconds(3));
  EXPECT_TRUE(t.record({.no = "12", .host = "b"}));
  EXPECT_EQ(t.size(), 1u);
  t.record({.no = "13"});
  auto fresh = t.takeFresh();
  ASSERT_EQ(fresh.size(), 2u);
  clock.advance(std::chrono::seconds(16));
  EXPECT_EQ(t.takeFresh().size(), 2u);  // exactly 16 s old is still fresh
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(t.takeFresh().empty());
}

TEST(BeatTable, FullTablePrunesStaleThenDropsNewSeats) {
  base::ManualClock clock;
  BeatTable t(clock);
  for (std::size_t i = 0; i < BeatTable::kMaxSeats; ++i) ASSERT_TRUE(t.record({.no = std::to_string(i)}));
  EXPECT_FALSE(t.record({.no = "new"}));
  EXPECT_TRUE(t.record({.no = "0", .host = "known seat still updates"}));
  clock.advance(std::chrono::seconds(17));
  EXPECT_TRUE(t.record({.no = "new"}));
  EXPECT_EQ(t.size(), 1u);
}

}  // namespace
}  // namespace counter
