// The seat heartbeat table: the latest heartbeat of each seat, behind one
// lock. The relay fills it, the batch loop empties it.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"

namespace counter {

struct BeatRec {
  std::string no;    // seat number, the key
  std::string host;
  std::string ipno;
  std::string ip;
  bool fixed = false;
  std::optional<std::string> g;  // present only when the heartbeat had the field
  base::SteadyTime at{};
};

class BeatTable {
 public:
  static constexpr std::size_t kMaxSeats = 4096;
  static constexpr std::chrono::seconds kFresh{16};

  explicit BeatTable(const base::Clock& clock = base::systemClock()) : clock_(clock) {}

  // Stores the record under its seat (arrival time = now). A full table first
  // drops its stale records; a new seat that still finds it full is not
  // stored (false).
  bool record(BeatRec rec);

  // Drops records older than the freshness window and copies the rest.
  std::vector<BeatRec> takeFresh();

  std::size_t size() const;

 private:
  void pruneLocked(base::SteadyTime now);

  const base::Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, BeatRec> seats_;
};

}  // namespace counter
