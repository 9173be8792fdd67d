#include "platform/module_log.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/files.h"
#include "test_env.h"

namespace platform {
namespace {

TEST(ModuleLog, LineFormatIsStampTextCrLf) {
  testenv::TempDir dir;
  base::ManualClock clock;
  ModuleLog log(dir / "m.log", 1024, LogOverflow::Delete, clock);
  log.logf("hello {}", 42);
  auto text = *readFileCapped(dir / "m.log", 1000);
  std::string stamp = base::localStamp(clock.wallNow());
  EXPECT_EQ(text, stamp + " hello 42\r\n");
  // Logs name signed links and devices: for the user alone.
  if (testenv::kHasPosixModes) EXPECT_EQ(testenv::posixMode(dir / "m.log"), 0600u);
  EXPECT_EQ(stamp.size(), 19u);
  EXPECT_EQ(stamp[4], '-');
  EXPECT_EQ(stamp[10], ' ');
  EXPECT_EQ(stamp[13], ':');
}

TEST(ModuleLog, OverflowVariants) {
  testenv::TempDir dir;
  base::ManualClock clock;
  const std::string chunk(60, 'x');
  {
    ModuleLog log(dir / "rot.log", 100, LogOverflow::RotateToDotOne, clock);
    log.write(chunk);  // 82 bytes
    log.write(chunk);  // 164: over the cap after this write
    log.write("third");
    auto cur = *readFileCapped(dir / "rot.log", 1000);
    auto old = *readFileCapped(dir / "rot.log.1", 1000);
    EXPECT_NE(cur.find("third"), std::string::npos);
    EXPECT_EQ(cur.find(chunk), std::string::npos);
    EXPECT_EQ(old.size(), 164u);
    log.write(chunk);
    log.write(chunk);
    log.write("fourth");
    // A second rotation replaces the older ".1".
    EXPECT_NE(readFileCapped(dir / "rot.log.1", 1000)->find("third"), std::string::npos);
  }
  {
    ModuleLog log(dir / "del.log", 100, LogOverflow::Delete, clock);
    log.write(chunk);
    log.write(chunk);
    log.write("after");
    auto cur = *readFileCapped(dir / "del.log", 1000);
    EXPECT_EQ(cur, base::localStamp(clock.wallNow()) + " after\r\n");
    EXPECT_FALSE(fs::exists(dir / "del.log.1"));
  }
}

TEST(ModuleLog, AFolderThatCannotBeMadeLosesLinesButNotTheLog) {
  testenv::TempDir dir;
  base::ManualClock clock;
  // The log's folder is blocked by a file of the same name: writes fail.
  ASSERT_TRUE(writeFileAtomic(dir / "logs", "not a folder"));
  ModuleLog log(dir / "logs" / "m.log", 1024, LogOverflow::Delete, clock);
  log.write("lost");  // neither throws nor crashes
  EXPECT_FALSE(fs::exists(dir / "logs" / "m.log"));
  // Once the way is clear the very same log writes again.
  fs::remove(dir / "logs");
  log.write("back");
  EXPECT_EQ(*readFileCapped(dir / "logs" / "m.log", 1000), base::localStamp(clock.wallNow()) + " back\r\n");
}

}  // namespace
}  // namespace platform
