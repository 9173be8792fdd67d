#include "net/workers.h"

#include "base/log.h"
#include "base/tasks.h"

namespace net {

// ---- WorkerPool ----------------------------------------------------------

WorkerPool::WorkerPool(std::size_t maxThreads, std::chrono::milliseconds idleLimit)
    : max_(maxThreads ? maxThreads : 1), idleLimit_(idleLimit) {}

WorkerPool::~WorkerPool() {
  std::list<Worker> all;
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    queue_.clear();
    // Splicing keeps the nodes (and the iterators the workers hold) valid.
    all.splice(all.end(), workers_);
  }
  cv_.notify_all();
  for (auto& w : all) w.thread.join();
}

void WorkerPool::reapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->ended) {
      // It set `ended` as its last act under the lock we hold now.
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void WorkerPool::post(std::string label, std::function<void()> job) {
  std::lock_guard lk(mu_);
  if (closing_) return;
  queue_.push_back({std::move(label), std::move(job)});
  reapLocked();
  if (queue_.size() <= idle_) {
    cv_.notify_one();
  } else if (workers_.size() < max_) {
    workers_.emplace_back();
    auto it = std::prev(workers_.end());
    it->thread = std::thread([this, it] { work(it); });
  }
  // Otherwise every thread is busy: the job waits for the next free one.
}

void WorkerPool::work(std::list<Worker>::iterator self) {
  std::unique_lock lk(mu_);
  while (true) {
    if (queue_.empty()) {
      if (closing_) break;
      ++idle_;
      bool got = cv_.wait_for(lk, idleLimit_, [this] { return !queue_.empty() || closing_; });
      --idle_;
      if (!got) break;  // idle too long: this thread is not needed now
      continue;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    base::runGuarded(job.label, job.fn);
    job = {};  // captures are released outside the lock
    lk.lock();
  }
  self->ended = true;
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& w : workers_)
    if (!w.ended) ++n;
  return n;
}

// ---- JobQueue -------------------------------------------------------------

JobQueue::JobQueue(WorkerPool& pool, std::string label, std::size_t maxPending)
    : pool_(pool), label_(std::move(label)), maxPending_(maxPending ? maxPending : 1) {}

JobQueue::~JobQueue() {
  join(base::SteadyTime::max());
}

bool JobQueue::push(std::function<void()> job) {
  std::lock_guard lk(mu_);
  bool kept = true;
  if (pending_.size() >= maxPending_) {
    pending_.pop_front();
    kept = false;
  }
  pending_.push_back(std::move(job));
  if (!running_) {
    running_ = true;
    pool_.post(label_, [this] { drain(); });
  }
  return kept;
}

void JobQueue::drain() {
  while (true) {
    std::function<void()> job;
    {
      std::lock_guard lk(mu_);
      if (pending_.empty()) {
        running_ = false;
        idle_.notify_all();
        return;  // nothing of this object is touched after this point
      }
      job = std::move(pending_.front());
      pending_.pop_front();
    }
    base::runGuarded(label_, job);
  }
}

bool JobQueue::join(base::SteadyTime deadline) {
  std::unique_lock lk(mu_);
  auto done = [this] { return !running_ && pending_.empty(); };
  if (deadline == base::SteadyTime::max()) {
    idle_.wait(lk, done);
    return true;
  }
  return idle_.wait_until(lk, deadline, done);
}

bool JobQueue::busy() const {
  std::lock_guard lk(mu_);
  return running_ || !pending_.empty();
}

// ---- StepLoop -------------------------------------------------------------

struct StepLoop::Private {};

StepLoop::StepLoop(asio::io_context& io, WorkerPool& pool, Spec spec, Private)
    : pool_(pool), spec_(std::move(spec)), strand_(asio::make_strand(io)), timer_(strand_) {}

StepLoop::~StepLoop() = default;

std::shared_ptr<StepLoop> StepLoop::start(asio::io_context& io, WorkerPool& pool, Spec spec, std::stop_token stop) {
  auto loop = std::make_shared<StepLoop>(io, pool, std::move(spec), Private{});
  // A stop that already happened calls onStop right here; it only posts to
  // the strand, ahead of the first step, which then does not run.
  loop->onStop_.emplace(stop, std::function<void()>([w = loop->weak_from_this()] {
                          if (auto l = w.lock()) l->onStop();
                        }));
  asio::post(loop->strand_, [loop] { loop->runStep(); });
  return loop;
}

void StepLoop::onStop() {
  asio::post(strand_, [self = shared_from_this()] {
    self->stopping_ = true;
    if (self->phase_ == Phase::Waiting) self->finish();
    // A running step ends the loop when it returns.
  });
}

void StepLoop::runStep() {
  if (stopping_) {
    finish();
    return;
  }
  phase_ = Phase::Stepping;
  again_ = false;
  pool_.post(spec_.label, [self = shared_from_this()] {
    bool worked = false;
    base::SteadyTime wake = base::SteadyClock::now() + std::chrono::seconds(10);
    base::runGuarded(self->spec_.label, [&] { worked = self->spec_.step(); });
    base::runGuarded(self->spec_.label, [&] { wake = self->spec_.nextWake(); });
    asio::post(self->strand_, [self, worked, wake] { self->afterStep(worked, wake); });
  });
}

void StepLoop::afterStep(bool worked, base::SteadyTime wake) {
  if (stopping_) {
    finish();
    return;
  }
  if (worked || again_) {
    runStep();
    return;
  }
  arm(wake);
}

void StepLoop::arm(base::SteadyTime wake) {
  phase_ = Phase::Waiting;
  std::uint64_t seq = ++waitSeq_;
  timer_.expires_at(wake);
  timer_.async_wait([self = shared_from_this(), seq](const boost::system::error_code&) {
    if (self->phase_ != Phase::Waiting || seq != self->waitSeq_) return;
    self->runStep();
  });
}

void StepLoop::wake() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->phase_ == Phase::Waiting) {
      ++self->waitSeq_;
      self->timer_.cancel();
      self->runStep();
    } else if (self->phase_ == Phase::Stepping) {
      self->again_ = true;
    }
  });
}

void StepLoop::finish() {
  if (phase_ == Phase::Ended) return;
  phase_ = Phase::Ended;
  ++waitSeq_;
  timer_.cancel();
  {
    std::lock_guard lk(doneMu_);
    done_ = true;
  }
  doneCv_.notify_all();
}

bool StepLoop::join(base::SteadyTime deadline) {
  std::unique_lock lk(doneMu_);
  if (deadline == base::SteadyTime::max()) {
    doneCv_.wait(lk, [this] { return done_; });
    return true;
  }
  return doneCv_.wait_until(lk, deadline, [this] { return done_; });
}

bool StepLoop::ended() const {
  std::lock_guard lk(doneMu_);
  return done_;
}

}  // namespace net
