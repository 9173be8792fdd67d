// The cloud desktop's main loop: boot from the cache, wait out the start-up
// delay, then step; a pass that faults is logged and the whole loop starts
// over a minute later.
#include <cstdlib>
#include <exception>

#include "base/log.h"
#include "desk/desk.h"
#include "net/workers.h"
#include "platform/sys.h"

namespace desk {

struct DeskModule::Loop {
  enum class Phase { Boot, Starting, Running };
  Phase phase = Phase::Boot;
  base::SteadyTime nextAt{};
  std::chrono::milliseconds startDelay = kStartDelay;
  std::mutex wakeMu;
  std::weak_ptr<net::StepLoop> wakeTarget;

  void wake() {
    std::lock_guard lk(wakeMu);
    if (auto s = wakeTarget.lock()) s->wake();
  }

  // One call of the step loop; always "nothing more to do now", the next
  // call comes at nextAt or when woken.
  void tick(Desk& d, const base::Clock& clock) {
    auto now = clock.now();
    try {
      switch (phase) {
        case Phase::Boot:
          if (now < nextAt) return;
          d.bootFromCache();
          phase = Phase::Starting;
          nextAt = now + startDelay;
          return;
        case Phase::Starting:
          // A sync asked for now stays pending and cuts the first wait short.
          if (now < nextAt) return;
          phase = Phase::Running;
          break;
        case Phase::Running:
          if (now < nextAt && !d.takeSyncNow()) return;
          break;
      }
      auto delay = d.step();
      nextAt = clock.now() + delay;
    } catch (const std::exception& e) {
      fault(d, clock, e.what());
    } catch (...) {
      fault(d, clock, "未知错误");
    }
  }

  // The LAN service keeps serving the PCs meanwhile.
  void fault(Desk& d, const base::Clock& clock, std::string_view what) {
    d.recovered("主循环", what);
    phase = Phase::Boot;
    nextAt = clock.now() + kRestartDelay;
  }
};

DeskModule::DeskModule() = default;
DeskModule::~DeskModule() = default;

void DeskModule::start(const app::Context& ctx) {
  loop_ = std::make_shared<Loop>();
  Options o;
  o.dir = ctx.dataDir / "desk";
  o.apiBase = ctx.cloud.configured() ? ctx.cloud.base() + "/desk" : "";
  o.http = &ctx.cloud.http();
  o.code = [&code = ctx.cafeCode] { return code.current(); };
  o.io = &ctx.runtime.context();
  o.stop = ctx.stop;
  o.wake = [loop = std::weak_ptr<Loop>(loop_)] {
    if (auto l = loop.lock()) l->wake();
  };
#ifdef HV_TEST_HOOKS
  // End-to-end tests cannot wait 30 seconds or 5 minutes.
  if (auto v = platform::env("HV_TEST_DESK_START_MS"))
    loop_->startDelay = std::chrono::milliseconds(std::atol(v->c_str()));
  if (auto v = platform::env("HV_TEST_DESK_LAN_RETRY_MS"))
    o.lanRetry = std::chrono::milliseconds(std::atol(v->c_str()));
  if (auto v = platform::env("HV_TEST_DESK_RPC_MS")) o.rpcLimit = std::chrono::milliseconds(std::atol(v->c_str()));
  if (auto v = platform::env("HV_TEST_DESK_IDLE_MS")) o.stallLimit = std::chrono::milliseconds(std::atol(v->c_str()));
  // The step cadence, and the report spacing a little below it.
  if (auto v = platform::env("HV_TEST_DESK_STEP_MS")) {
    o.stepDelay = std::chrono::milliseconds(std::atol(v->c_str()));
    o.reportAge = o.stepDelay * 29 / 30;
  }
#endif
  desk_ = std::make_unique<Desk>(std::move(o));
  auto step = [loop = loop_, d = desk_.get()] {
    loop->tick(*d, base::systemClock());
    return false;
  };
  auto steps = net::StepLoop::start(
      ctx.runtime.context(), ctx.workers,
      {.label = "云桌面", .step = step, .nextWake = [loop = loop_] { return loop->nextAt; }}, ctx.stop);
  std::lock_guard lk(loop_->wakeMu);
  loop_->wakeTarget = steps;
  steps_ = std::move(steps);
}

bool DeskModule::stop(base::SteadyTime deadline) {
  bool ended = true;
  if (steps_ && !steps_->join(deadline)) ended = false;
  if (desk_) {
    desk_->stopDownloads();
    desk_->stopRPC();
    desk_->stopLAN();
  }
  return ended;
}

}  // namespace desk
