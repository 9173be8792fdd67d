#include "counter/beats.h"

namespace counter {

void BeatTable::pruneLocked(base::SteadyTime now) {
  std::erase_if(seats_, [&](const auto& kv) { return now - kv.second.at > kFresh; });
}

bool BeatTable::record(BeatRec rec) {
  auto now = clock_.now();
  rec.at = now;
  std::lock_guard lk(mu_);
  auto it = seats_.find(rec.no);
  if (it != seats_.end()) {
    it->second = std::move(rec);
    return true;
  }
  if (seats_.size() >= kMaxSeats) {
    pruneLocked(now);
    if (seats_.size() >= kMaxSeats) return false;
  }
  std::string key = rec.no;
  seats_.emplace(std::move(key), std::move(rec));
  return true;
}

std::vector<BeatRec> BeatTable::takeFresh() {
  auto now = clock_.now();
  std::lock_guard lk(mu_);
  pruneLocked(now);
  std::vector<BeatRec> out;
  out.reserve(seats_.size());
  for (const auto& [no, rec] : seats_) out.push_back(rec);
  return out;
}

std::size_t BeatTable::size() const {
  std::lock_guard lk(mu_);
  return seats_.size();
}

}  // namespace counter
