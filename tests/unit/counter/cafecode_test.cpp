#include "counter/cafecode.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "counter/beats.h"
#include "test_env.h"

namespace counter {
namespace {

TEST(CafeCode, ConsoleCodeWinsOverHeartbeatCode) {
  EXPECT_EQ(chooseCafeCode("FILE", "BEAT"), "FILE");
  EXPECT_EQ(chooseCafeCode("", "BEAT"), "BEAT");
  EXPECT_EQ(chooseCafeCode("", ""), "");
}

TEST(CafeCode, SaveTrimsWritesPrivateAndIgnoresEmpty) {
  testenv::TempDir dir;
  saveMachineCodeIn(dir.path(), "  ");
  EXPECT_FALSE(std::filesystem::exists(dir / kCafeCodeFile));
  saveMachineCodeIn(dir.path(), "  CAFE-42\n");
  EXPECT_EQ(*base::readFileCapped(dir / kCafeCodeFile, 100), "CAFE-42");
  struct stat st{};
  ASSERT_EQ(::stat((dir / kCafeCodeFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  saveMachineCodeIn(dir.path(), "");
  EXPECT_EQ(readCafeCodeFile(dir.path()), "CAFE-42");
}

TEST(CafeCode, MachineCodeReadsTheDataDirectoryEachTime) {
  testenv::TempDir dir;
  testenv::ScopedEnv lad("LOCALAPPDATA", dir.path().string());
  // The process-wide table may hold a code from another test: compare against it.
  std::string beat = beatTable().code();
  EXPECT_EQ(machineCode(), beat);
  saveMachineCode(" NEW-CODE ");
  EXPECT_EQ(machineCode(), "NEW-CODE");
}

TEST(BeatTable, LatestRecordPerSeatAndFreshness) {
  base::ManualClock clock;
  BeatTable t(clock);
  EXPECT_TRUE(t.record({.no = "12", .host = "a"}, ""));
  clock.advance(std::chrono::seconds(3));
  EXPECT_TRUE(t.record({.no = "12", .host = "b"}, "C1"));
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.code(), "C1");
  t.record({.no = "13"}, "");  // no code: the in-memory code stays
  EXPECT_EQ(t.code(), "C1");
  auto b = t.takeFresh();
  ASSERT_EQ(b.machines.size(), 2u);
  clock.advance(std::chrono::seconds(16));
  EXPECT_EQ(t.takeFresh().machines.size(), 2u);  // exactly 16 s old is still fresh
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(t.takeFresh().machines.empty());
}

TEST(BeatTable, FullTablePrunesStaleThenDropsNewSeats) {
  base::ManualClock clock;
  BeatTable t(clock);
  for (std::size_t i = 0; i < BeatTable::kMaxSeats; ++i) ASSERT_TRUE(t.record({.no = std::to_string(i)}, ""));
  EXPECT_FALSE(t.record({.no = "new"}, ""));
  EXPECT_TRUE(t.record({.no = "0", .host = "known seat still updates"}, ""));
  clock.advance(std::chrono::seconds(17));
  EXPECT_TRUE(t.record({.no = "new"}, ""));
  EXPECT_EQ(t.size(), 1u);
}

}  // namespace
}  // namespace counter
