// Time sources and stop-aware waits. Decisions take a Clock so tests can drive
// them with a ManualClock instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <stop_token>

namespace base {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime now() const = 0;
  virtual WallTime wallNow() const = 0;
};

// The real clocks.
Clock& systemClock();

// A clock that moves only when told to.
class ManualClock final : public Clock {
 public:
  ManualClock();
  SteadyTime now() const override;
  WallTime wallNow() const override;
  void advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  SteadyTime steady_;
  WallTime wall_;
};

// Sleeps for `d` unless `stop` is requested first. Returns true when the full
// time passed, false when woken by the stop request.
bool sleepFor(std::stop_token stop, std::chrono::nanoseconds d);
bool sleepUntil(std::stop_token stop, SteadyTime deadline);

}  // namespace base
