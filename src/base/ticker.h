// A periodic tick that, like a ticker read by a busy loop, keeps at most one
// tick pending: ticks that fall due while one is pending are dropped.
#pragma once

#include <chrono>

#include "base/clock.h"

namespace base {

class Ticker {
 public:
  Ticker(SteadyTime start, std::chrono::milliseconds period, bool pendingNow = false)
      : next_(start + period), period_(period), pending_(pendingNow) {}
  void poll(SteadyTime now);
  bool takePending();
  SteadyTime next() const { return pending_ ? SteadyTime::min() : next_; }
  std::chrono::milliseconds period() const { return period_; }

 private:
  SteadyTime next_;
  std::chrono::milliseconds period_;
  bool pending_;
};

}  // namespace base
