#include <fstream>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support.h"
#include "test_env.h"
#include "update/swap.h"

namespace update {
namespace {

namespace fs = std::filesystem;
using updatetest::slurp;

void put(const fs::path& p, std::string_view data) {
  ASSERT_TRUE(platform::writeFileAtomic(p, data));
}

fs::path plus(const fs::path& p, std::string_view suffix) {
  return base::u8path(base::u8str(p) + std::string(suffix));
}

TEST(UpdateSwap, OldNameIsFreedOrAvoided) {
  testenv::TempDir dir;
  const fs::path prog = dir / "吧台端.exe";
  EXPECT_EQ(freeOldPath(prog, 1700000000), plus(prog, ".old"));
  put(plus(prog, ".old"), "earlier");
  EXPECT_EQ(freeOldPath(prog, 1700000000), plus(prog, ".old"));
  EXPECT_FALSE(fs::exists(plus(prog, ".old"))) << "a free leftover is removed";

  // A name that cannot be removed (here a folder with something in it; on a
  // real system, a program still running from it) is stepped around.
  fs::create_directories(plus(prog, ".old") / "busy");
  EXPECT_EQ(freeOldPath(prog, 1700000000), plus(prog, ".old-1700000000"));
}

TEST(UpdateSwap, StartupCleanupRemovesOnlyOurLeftovers) {
  testenv::TempDir dir;
  const fs::path exe = dir / "agent.exe";
  for (const char* name :
       {"agent.exe", "agent.exe.old", "agent.exe.old-1", "agent.exe.old-1700000000", "agent.exe.older", "other.exe.old",
        "agent.exe.new", "agent.exe.new.4242-0.tmp", "agent.exe.new.txt"})
    put(dir / name, "x");
  cleanupOldBinary(exe);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(base::u8str(e.path().filename()));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"agent.exe", "agent.exe.new", "agent.exe.new.txt", "agent.exe.older",
                                            "other.exe.old"}));
  cleanupOldBinary({});  // an unknown path touches nothing
}

TEST(UpdateSwap, OurImageMatchesThePathOrAnEarlierRenamedProgram) {
  const fs::path prog = base::u8path(testenv::kWindows ? "C:/Kelvo/Counter.exe" : "/opt/kelvo/counter");
  struct Case {
    std::string image;
    bool ours;
  } cases[] = {
      {base::u8str(prog), true},
      {base::u8str(prog) + ".old", true},
      {base::u8str(prog) + ".old-1700000000", true},
      {base::u8str(prog) + ".new", false},
      {base::u8str(prog.parent_path() / "other"), false},
      {"", false},
      {testenv::kWindows ? "c:/kelvo/COUNTER.EXE" : "/opt/kelvo/./counter", true},
      {testenv::kWindows ? "C:/Kelvo/sub/../Counter.exe" : "/opt/kelvo/sub/../counter", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isOurImage(prog, base::u8path(c.image)), c.ours) << c.image;
  EXPECT_FALSE(isOurImage({}, prog));
}

struct Calls {
  std::vector<std::string> order;
  SwapHooks hooks() {
    return {.releaseInstance = [this] { order.push_back("release"); },
            .retakeInstance = [this] { order.push_back("retake"); },
            .stopExecutor = [this] { order.push_back("stop-executor"); },
            .reopenConsole = [this] { order.push_back("console"); },
            .args = {}};
  }
};

TEST(UpdateSwap, NewProgramTakesTheNameAndTheOldOneStepsAside) {
  testenv::TempDir dir;
  const fs::path prog = dir / "agent";
  put(prog, "old program");
  Calls calls;
  std::string startedWith;
  auto s = swapProgram(
      prog, "new program", calls.hooks(),
      [&](const fs::path& p) {
        calls.order.push_back("start");
        startedWith = slurp(p);
        return base::ok();
      },
      1700000000);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(startedWith, "new program");
  EXPECT_EQ(slurp(prog), "new program");
  EXPECT_EQ(slurp(plus(prog, ".old")), "old program");
  EXPECT_FALSE(fs::exists(plus(prog, ".new")));
  EXPECT_EQ(calls.order, (std::vector<std::string>{"release", "stop-executor", "start"}));
  if (auto mode = testenv::posixMode(prog)) EXPECT_EQ(*mode, 0755u);
}

TEST(UpdateSwap, AStartThatFailsPutsTheOldProgramBack) {
  testenv::TempDir dir;
  const fs::path prog = dir / "agent";
  put(prog, "old program");
  Calls calls;
  auto s = swapProgram(
      prog, "new program", calls.hooks(), [](const fs::path&) { return base::Status(base::fail("无法启动")); },
      1700000000);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "无法启动");
  EXPECT_EQ(slurp(prog), "old program");
  EXPECT_EQ(slurp(plus(prog, ".new")), "new program") << "the new program waits beside it";
  EXPECT_FALSE(fs::exists(plus(prog, ".old")));
  EXPECT_EQ(calls.order, (std::vector<std::string>{"release", "stop-executor", "retake"}));
}

TEST(UpdateSwap, FailuresBeforeTheStartLeaveTheFolderAsItWas) {
  testenv::TempDir dir;
  Calls calls;
  auto neverStart = [&](const fs::path&) {
    ADD_FAILURE() << "nothing may start";
    return base::ok();
  };

  // The new program cannot be written beside the old one.
  const fs::path a = dir / "a";
  put(a, "old a");
  fs::create_directories(plus(a, ".new") / "in-the-way");
  EXPECT_FALSE(swapProgram(a, "new", calls.hooks(), neverStart, 1));
  EXPECT_EQ(slurp(a), "old a");
  EXPECT_FALSE(fs::exists(plus(a, ".old")));

  // The running program cannot step aside (here: it is not there at all).
  const fs::path b = dir / "b";
  auto s = swapProgram(b, "new", calls.hooks(), neverStart, 1);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message.starts_with("现役程序改名失败（可能没有写权限）: ")) << s.error().message;
  EXPECT_FALSE(fs::exists(plus(b, ".new")));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(calls.order.empty()) << "the instance lock is kept";
}

TEST(UpdateSwap, ReadSelfIsEmptyOnAnyError) {
  testenv::TempDir dir;
  put(dir / "prog", "bytes");
  EXPECT_EQ(readSelf(dir / "prog"), "bytes");
  EXPECT_EQ(readSelf(dir / "missing"), "");
  EXPECT_EQ(readSelf({}), "");
}

}  // namespace
}  // namespace update
