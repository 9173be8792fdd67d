// Seat heartbeats: the relay's "/beat" handler, and the batch that forwards
// the fresh seats to the cloud every 10 seconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/cafecode.h"
#include "app/cloud.h"
#include "app/module.h"
#include "base/clock.h"
#include "counter/beats.h"
#include "net/form.h"
#include "net/http_server.h"
#include "net/workers.h"

namespace counter {

inline constexpr std::uint64_t kMaxBeatBody = 64 * 1024;
// A longer value counts as empty (`g` has its own, shorter limit).
inline constexpr std::size_t kMaxBeatField = 128;
inline constexpr std::size_t kMaxBeatG = 80;
inline constexpr std::chrono::seconds kBatchEvery{10};
inline constexpr std::chrono::seconds kBatchTimeout{20};

struct Beat {
  BeatRec rec;
  std::string code;  // "" when the heartbeat carried none
};

// The heartbeat in a body form; nullopt without a seat number.
std::optional<Beat> beatFromForm(const net::Form& form);

// "/beat": 400 "no" without a seat number, else the record is stored, a code
// it carries is kept as the heartbeat code, and the reply is {"ok":true}
// (also when a full table had no room for a new seat).
void handleBeat(BeatTable& table, app::CafeCode& code, const net::ServerRequest& req, net::ServerResponse& resp);

// The "/c/batch" body: {"code":…,"machines":[…],"ver":"1.7.14"}.
std::string batchBody(std::string_view code, const std::vector<BeatRec>& machines);

// One batch: prunes and copies the fresh seats; posts them when some
// heartbeat has carried a code, under the effective cafe code (the console's
// code wins). Returns whether a batch was posted.
bool sendBatch(const app::Cloud& cloud, BeatTable& table, const app::CafeCode& code, std::stop_token stop);

// Every 10 s (the first 10 s after start) one batch, until stopped.
class BatchModule final : public app::Module {
 public:
  explicit BatchModule(std::shared_ptr<BeatTable> seats) : seats_(std::move(seats)) {}
  std::string_view name() const override { return "心跳汇总"; }
  void start(const app::Context& ctx) override;
  bool stop(base::SteadyTime deadline) override;

 private:
  std::shared_ptr<BeatTable> seats_;
  std::shared_ptr<net::StepLoop> loop_;
};

}  // namespace counter
