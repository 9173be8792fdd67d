#include "midea/module.h"

#include <cstdlib>

#include "platform/sys.h"

namespace midea {

void MideaModule::start(const app::Context& ctx) {
  Env env{.dataDir = ctx.dataDir,
          .cloud = &ctx.cloud,
          .cafeCode = [&code = ctx.cafeCode] { return code.current(); }};
#ifdef HV_TEST_HOOKS
  // End-to-end tests cannot wait 10 seconds, a minute or ten.
  auto ms = [](const char* name, std::chrono::milliseconds& out) {
    if (auto v = platform::env(name)) out = std::chrono::milliseconds(std::atol(v->c_str()));
  };
  ms("HV_TEST_MIDEA_CMDS_MS", env.cmdsEvery);
  ms("HV_TEST_MIDEA_STATES_MS", env.statesEvery);
  ms("HV_TEST_MIDEA_FIND_MS", env.findEvery);
  ms("HV_TEST_MIDEA_SETTLE_MS", env.execSettle);
#endif
  bridge_ = std::make_unique<Bridge>(std::move(env));
  ctx.executor.set([b = bridge_.get()] { b->stopExecutor(); });
  // The scan networks first, then the switch, for every fetched configuration.
  sub_ = ctx.config.subscribe("美的空调", [b = bridge_.get()](const app::OnlineCfg& cfg) {
    b->setScanNets(cfg.mscan);
    b->apply(cfg.eco);
  });
  loop_ = std::jthread([b = bridge_.get(), stop = ctx.stop](std::stop_token own) {
    std::stop_source both;
    std::stop_callback a(stop, [&] { both.request_stop(); });
    std::stop_callback c(own, [&] { both.request_stop(); });
    b->loop(both.get_token());
  });
  executor_ = &ctx.executor;
}

bool MideaModule::stop(base::SteadyTime) {
  sub_.reset();
  if (executor_) executor_->set(nullptr);
  loop_.request_stop();
  if (loop_.joinable()) loop_.join();
  // Waits for the side tasks and ends the executor it started.
  bridge_.reset();
  return true;
}

}  // namespace midea
