#include "counter/beats.h"

namespace counter {

void BeatTable::pruneLocked(base::SteadyTime now) {
  std::erase_if(seats_, [&](const auto& kv) { return now - kv.second.at > kFresh; });
}

bool BeatTable::record(BeatRec rec, std::string_view code) {
  auto now = clock_.now();
  rec.at = now;
  std::lock_guard lk(mu_);
  if (!code.empty()) code_ = code;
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

std::string BeatTable::code() const {
  std::lock_guard lk(mu_);
  return code_;
}

BeatTable::Batch BeatTable::takeFresh() {
  auto now = clock_.now();
  std::lock_guard lk(mu_);
  pruneLocked(now);
  Batch b;
  b.code = code_;
  b.machines.reserve(seats_.size());
  for (const auto& [no, rec] : seats_) b.machines.push_back(rec);
  return b;
}

std::size_t BeatTable::size() const {
  std::lock_guard lk(mu_);
  return seats_.size();
}

BeatTable& beatTable() {
  static BeatTable t;
  return t;
}

}  // namespace counter
