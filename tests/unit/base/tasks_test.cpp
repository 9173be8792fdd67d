#include "base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "base/clock.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Tasks, FaultInATaskIsCaughtAndOthersRunOn) {
  std::stop_source stop;
  TaskGroup g(stop.get_token());
  std::atomic<int> passes{0};
  testing::internal::CaptureStderr();
  g.spawn("坏任务", [](std::stop_token) { throw std::runtime_error("boom\nforged"); });
  g.spawn("好任务", [&](std::stop_token st) {
    while (sleepFor(st, 1ms)) ++passes;
  });
  while (passes < 5) std::this_thread::sleep_for(1ms);
  stop.request_stop();
  EXPECT_TRUE(g.joinAll(std::chrono::seconds(5)));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("坏任务: 任务出错: boom\\nforged"), std::string::npos) << err;
  EXPECT_EQ(g.running(), 0u);
}

TEST(Tasks, StopWakesASleepAndOnlyStopDoes) {
  std::stop_source stop;
  std::atomic<bool> requested{false};
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    requested = true;
    stop.request_stop();
  });
  // A full minute would pass (and return true) if the stop did not wake it.
  EXPECT_FALSE(sleepFor(stop.get_token(), std::chrono::minutes(1)));
  EXPECT_TRUE(requested) << "woke before anyone asked it to stop";
  t.join();
  EXPECT_TRUE(sleepFor(std::stop_token{}, 1ms));
}

TEST(Tasks, AnOverrunTaskStaysJoinable) {
  std::atomic<bool> release{false};
  {
    TaskGroup g;
    g.spawn("slow", [&](std::stop_token) {
      while (!release) std::this_thread::sleep_for(1ms);
    });
    EXPECT_FALSE(g.joinAll(20ms));
    EXPECT_EQ(g.running(), 1u) << "the late task must still belong to the group";
    release = true;
    EXPECT_TRUE(g.joinAll(std::chrono::seconds(30)));
  }
}

TEST(Tasks, GroupStopReachesTasksWithoutOuterStop) {
  TaskGroup g;
  std::atomic<bool> ended{false};
  g.spawn("loop", [&](std::stop_token st) {
    sleepFor(st, std::chrono::hours(1));
    ended = true;
  });
  g.requestStop();
  EXPECT_TRUE(g.joinAll(std::chrono::seconds(5)));
  EXPECT_TRUE(ended);
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  ManualClock c;
  auto t0 = c.now();
  auto w0 = c.wallNow();
  EXPECT_EQ(c.now(), t0);
  c.advance(90s);
  EXPECT_EQ(c.now() - t0, 90s);
  EXPECT_EQ(c.wallNow() - w0, 90s);
}

}  // namespace
}  // namespace base
