// The module interface: the shell starts each feature module with an explicit
// context and stops it at quit. Modules meet only through what the context
// hands them.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/cafecode.h"
#include "app/cloud.h"
#include "app/online_config.h"
#include "base/clock.h"
#include "net/runtime.h"
#include "net/workers.h"

namespace app {

// The update-error text: set when an update of the agent fails, cleared when
// no update is due, reported to the cloud with the online configuration. Not
// persisted.
class UpdateError {
 public:
  std::string get() const {
    std::lock_guard lk(mu_);
    return text_;
  }
  void set(std::string_view text) {
    std::lock_guard lk(mu_);
    text_ = text;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// The air-conditioner executor's stop: lent by the bridge while it runs, called
// by the shell's quit path and before the agent replaces its own program.
class ExecutorStop {
 public:
  void set(std::function<void()> f) {
    std::lock_guard lk(mu_);
    fn_ = std::move(f);
  }
  void operator()() const {
    std::function<void()> f;
    {
      std::lock_guard lk(mu_);
      f = fn_;
    }
    if (f) f();
  }

 private:
  mutable std::mutex mu_;
  std::function<void()> fn_;
};

// What the shell lends the modules that may end or replace the program.
struct ShellHooks {
  bool headless = false;                // no tray icon, no windows
  std::function<void()> reopenConsole;  // opens a new console window (nothing when headless)
  std::function<void()> stopExecutor;   // stops the air-conditioner executor (see ExecutorStop)
  // Sets the tray icon's tooltip, from any thread. Text set before the tray
  // is up is shown once it is; after the tray has ended it goes nowhere.
  std::function<void(std::string_view)> setTooltip;
};

// What the shell hands every module. All of it outlives the module.
struct Context {
  std::filesystem::path dataDir;
  const Cloud& cloud;
  CafeCode& cafeCode;
  ConfigChannel& config;
  UpdateError& updateError;
  net::Runtime& runtime;     // sockets, servers, timers
  net::WorkerPool& workers;  // blocking work
  std::stop_token stop;      // the process is quitting
  const ShellHooks& shell;
  ExecutorStop& executor;  // the bridge lends its executor's stop here
};

class Module {
 public:
  virtual ~Module() = default;
  virtual std::string_view name() const = 0;
  // Starts the module's services and loops; returns at once.
  virtual void start(const Context& ctx) = 0;
  // Called once the context's stop token fired: returns when everything the
  // module started has ended, or false when something had not by `deadline`
  // (the shell then ends the process without tearing anything down).
  virtual bool stop(base::SteadyTime deadline) = 0;
};

}  // namespace app
