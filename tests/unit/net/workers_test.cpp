#include "net/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "net/runtime.h"

namespace net {
namespace {

using namespace std::chrono_literals;

// A gate that jobs wait at until the test opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

template <class P>
bool eventually(P pred) {
  for (int i = 0; i < 10000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
  return pred();
}

TEST(WorkerPool, ThreadsComeWithWorkAndGoWhenIdle) {
  WorkerPool pool(3, 50ms);
  EXPECT_EQ(pool.threads(), 0u) << "an idle pool holds no thread";
  Gate gate;
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int i = 0; i < 5; ++i)
    pool.post("job", [&] {
      int now = ++running;
      for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
      }
      gate.wait();
      --running;
      ++done;
    });
  ASSERT_TRUE(eventually([&] { return running == 3; }));
  EXPECT_EQ(pool.threads(), 3u) << "never more threads than the cap; the rest wait their turn";
  gate.open();
  ASSERT_TRUE(eventually([&] { return done == 5; }));
  EXPECT_EQ(peak, 3);
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; })) << "idle threads end";
  // A job that throws is reported; the pool goes on (one thread: in order).
  WorkerPool one(1);
  testing::internal::CaptureStderr();
  one.post("坏任务", [] { throw std::runtime_error("boom"); });
  std::atomic<bool> after{false};
  one.post("好任务", [&] { after = true; });
  ASSERT_TRUE(eventually([&] { return after.load(); }));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("坏任务: 任务出错: boom"), std::string::npos);
}

TEST(JobQueue, OneAtATimeANewerRequestWaitsAndReplacesAnOlderWaitingOne) {
  WorkerPool pool(8);
  JobQueue q(pool, "名称扫描", 1);
  Gate gate;
  std::mutex mu;
  std::vector<std::string> ran;
  std::atomic<int> inside{0}, peak{0};
  auto scan = [&](std::string token) {
    return [&, token] {
      int now = ++inside;
      if (now > peak) peak = now;
      if (token == "A") gate.wait();
      {
        std::lock_guard lk(mu);
        ran.push_back(token);
      }
      --inside;
    };
  };
  EXPECT_TRUE(q.push(scan("A")));
  ASSERT_TRUE(eventually([&] { return inside == 1; }));
  EXPECT_TRUE(q.push(scan("B")));
  EXPECT_FALSE(q.push(scan("C"))) << "B was still waiting: C replaces it";
  EXPECT_FALSE(q.join(base::SteadyClock::now() + 20ms));
  gate.open();
  EXPECT_TRUE(q.join(base::SteadyClock::now() + 30s));
  EXPECT_EQ(ran, (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(peak, 1);
  EXPECT_FALSE(q.busy());
}

TEST(JobQueue, KeepsArrivalOrderUpToItsCapacity) {
  WorkerPool pool(4);
  JobQueue q(pool, "托盘菜单", 3);
  Gate gate;
  std::vector<int> ran;  // touched by one job at a time
  std::atomic<bool> first{false};
  q.push([&] {
    first = true;
    gate.wait();
    ran.push_back(0);
  });
  ASSERT_TRUE(eventually([&] { return first.load(); }));
  for (int i = 1; i <= 4; ++i) q.push([&ran, i] { ran.push_back(i); });
  gate.open();
  ASSERT_TRUE(q.join(base::SteadyClock::now() + 30s));
  EXPECT_EQ(ran, (std::vector<int>{0, 2, 3, 4})) << "the oldest waiting job made room";
}

struct LoopFixture : ::testing::Test {
  Runtime rt{2};
  WorkerPool pool{4};
};

TEST_F(LoopFixture, StepsUntilIdleThenWaitsAndAFaultDoesNotEndIt) {
  std::stop_source stop;
  std::atomic<int> calls{0};
  testing::internal::CaptureStderr();
  auto loop = StepLoop::start(rt.context(), pool,
                              {.label = "计数循环",
                               .step =
                                   [&] {
                                     int n = ++calls;
                                     if (n == 1) throw std::runtime_error("bad\npass");
                                     return n == 2;  // worked: the next step follows at once
                                   },
                               .nextWake = [] { return base::SteadyClock::now() + 1h; }},
                              stop.get_token());
  // A step that throws counts as idle: the loop waits for its wake-up
  // instead of spinning on the fault.
  ASSERT_TRUE(eventually([&] { return calls == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls, 1);
  loop->wake();
  // Step 2 worked, so step 3 follows at once; step 3 idles.
  ASSERT_TRUE(eventually([&] { return calls == 3; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls, 3) << "after an idle step the loop waits for its wake-up";
  loop->wake();
  ASSERT_TRUE(eventually([&] { return calls == 4; }));
  EXPECT_FALSE(loop->ended());
  stop.request_stop();
  EXPECT_TRUE(loop->join(base::SteadyClock::now() + 30s)) << "a stop ends the wait at once";
  EXPECT_NE(testing::internal::GetCapturedStderr().find("计数循环: 任务出错: bad\\npass"), std::string::npos);
}

TEST_F(LoopFixture, AStopDuringAStepEndsTheLoopWhenTheStepReturns) {
  std::stop_source stop;
  Gate gate;
  std::atomic<bool> inside{false};
  std::atomic<int> calls{0};
  auto loop = StepLoop::start(rt.context(), pool,
                              {.label = "loop",
                               .step =
                                   [&] {
                                     ++calls;
                                     inside = true;
                                     gate.wait();
                                     return true;
                                   },
                               .nextWake = [] { return base::SteadyClock::now(); }},
                              stop.get_token());
  ASSERT_TRUE(eventually([&] { return inside.load(); }));
  stop.request_stop();
  EXPECT_FALSE(loop->join(base::SteadyClock::now() + 20ms)) << "the running step still owns its state";
  gate.open();
  EXPECT_TRUE(loop->join(base::SteadyClock::now() + 30s));
  EXPECT_EQ(calls, 1) << "no step starts after the stop";
}

TEST_F(LoopFixture, AnAlreadyStoppedTokenRunsNoStep) {
  std::stop_source stop;
  stop.request_stop();
  std::atomic<int> calls{0};
  auto loop = StepLoop::start(
      rt.context(), pool,
      {.label = "loop", .step = [&] { return ++calls, false; }, .nextWake = [] { return base::SteadyClock::now(); }},
      stop.get_token());
  EXPECT_TRUE(loop->join(base::SteadyClock::now() + 30s));
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace net
