#include "base/ticker.h"

#include <utility>

namespace base {

void Ticker::poll(SteadyTime now) {
  if (now < next_) return;
  pending_ = true;
  // One pending tick at most: the ones missed meanwhile are dropped.
  auto missed = (now - next_) / period_;
  next_ += period_ * (missed + 1);
}

bool Ticker::takePending() {
  return std::exchange(pending_, false);
}

}  // namespace base
