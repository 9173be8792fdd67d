#include "base/clock.h"

#include <condition_variable>

namespace base {

using namespace std::chrono_literals;

namespace {
class SystemClock final : public Clock {
 public:
  SteadyTime now() const override { return SteadyClock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

ManualClock::ManualClock() : steady_(SteadyTime{} + 1000h), wall_(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}) {}

SteadyTime ManualClock::now() const {
  std::lock_guard lk(mu_);
  return steady_;
}

WallTime ManualClock::wallNow() const {
  std::lock_guard lk(mu_);
  return wall_;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  steady_ += d;
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
}

bool sleepUntil(std::stop_token stop, SteadyTime deadline) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // wait_until returns the predicate's value; the predicate never turns true,
  // so a stop request is the only early wake-up.
  cv.wait_until(lk, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

bool sleepFor(std::stop_token stop, std::chrono::nanoseconds d) {
  return sleepUntil(stop, SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(d));
}

}  // namespace base
