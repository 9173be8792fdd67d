// The air-conditioner bridge as a module of the tray process: switched by
// every configuration the counting loop fetches, its loop on a thread of its
// own, its executor stopped at quit and before the agent swaps itself.
#pragma once

#include <memory>
#include <thread>

#include "app/module.h"
#include "midea/bridge.h"

namespace midea {

class MideaModule final : public app::Module {
 public:
  std::string_view name() const override { return "美的空调"; }
  void start(const app::Context& ctx) override;
  bool stop(base::SteadyTime deadline) override;

 private:
  std::unique_ptr<Bridge> bridge_;
  app::ConfigChannel::Subscription sub_;
  std::jthread loop_;
  app::ExecutorStop* executor_ = nullptr;
};

}  // namespace midea
