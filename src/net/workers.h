// Where blocking work runs: a small pool of threads that exist only while
// there is work (a thread that finds nothing to do for a while ends), queues
// that run their jobs one at a time, and loops that wait on the runtime's
// timers between steps. A module that only waits holds no thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/asio.h"
#include "base/clock.h"

namespace net {

class WorkerPool {
 public:
  // At most `maxThreads` jobs run at once; more wait in arrival order. A
  // thread that waited `idleLimit` without work ends.
  explicit WorkerPool(std::size_t maxThreads, std::chrono::milliseconds idleLimit = std::chrono::seconds(2));
  // Waits for running jobs; jobs still queued are dropped.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on a pool thread. A job that throws is reported under `label`.
  void post(std::string label, std::function<void()> job);

  // Threads alive now (working or idle).
  std::size_t threads() const;

 private:
  struct Job {
    std::string label;
    std::function<void()> fn;
  };
  struct Worker {
    std::thread thread;
    bool ended = false;
  };
  void work(std::list<Worker>::iterator self);
  void reapLocked();

  const std::size_t max_;
  const std::chrono::milliseconds idleLimit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::list<Worker> workers_;
  std::size_t idle_ = 0;
  bool closing_ = false;
};

// Runs its jobs one at a time, in order, on the pool. At most `maxPending`
// jobs wait; pushing one more drops the oldest waiting job. With maxPending
// 1 a new request waits for the running job and replaces any request that
// waited before it.
class JobQueue {
 public:
  JobQueue(WorkerPool& pool, std::string label, std::size_t maxPending);
  ~JobQueue();  // waits until no job runs
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Returns false when an older waiting job was dropped to make room.
  bool push(std::function<void()> job);
  // Waits until nothing runs or waits; false at the deadline.
  bool join(base::SteadyTime deadline);
  bool busy() const;

 private:
  void drain();

  WorkerPool& pool_;
  const std::string label_;
  const std::size_t maxPending_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> pending_;
  bool running_ = false;
};

// A long-lived loop in the shape "step, then wait until the next wake-up":
// each step runs as a job on the pool (a step that throws is reported under
// the loop's label and the loop goes on), and the wait is a timer on the
// runtime. `step` returns whether it did something; when it did, the next
// step follows at once, otherwise the loop waits until `nextWake()` (called
// on the pool thread right after the step, so both see the same state).
class StepLoop : public std::enable_shared_from_this<StepLoop> {
 public:
  struct Spec {
    std::string label;
    std::function<bool()> step;
    std::function<base::SteadyTime()> nextWake;
  };
  static std::shared_ptr<StepLoop> start(asio::io_context& io, WorkerPool& pool, Spec spec, std::stop_token stop);
  ~StepLoop();

  // Ends the current wait at once (or runs one more step after the running one).
  void wake();
  // Waits until the loop ended, which it does at its next wait once its stop
  // token is stopped. False at the deadline.
  bool join(base::SteadyTime deadline);
  bool ended() const;

  struct Private;
  StepLoop(asio::io_context& io, WorkerPool& pool, Spec spec, Private);

 private:
  void runStep();
  void afterStep(bool worked, base::SteadyTime wake);
  void arm(base::SteadyTime wake);
  void finish();
  void onStop();

  WorkerPool& pool_;
  Spec spec_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  // Touched on the strand only.
  enum class Phase { Stepping, Waiting, Ended } phase_ = Phase::Stepping;
  bool again_ = false;
  bool stopping_ = false;
  std::uint64_t waitSeq_ = 0;
  // Read from any thread.
  mutable std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

}  // namespace net
