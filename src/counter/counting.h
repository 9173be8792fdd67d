// The counting loop: the online configuration once a minute, handed to the
// modules that switch on it, the name scans it requests, and the periodic
// counting scan with its report to the cloud.
//
// The decisions (what is due, which scan, which interval) are plain functions
// and small state machines over a Clock; the module only runs them on the
// shared workers and waits on the shared timers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/module.h"
#include "app/online_config.h"
#include "base/clock.h"
#include "base/ticker.h"
#include "counter/scan.h"
#include "net/workers.h"

namespace counter {

inline constexpr std::chrono::milliseconds kRefreshEvery = std::chrono::seconds(60);
inline constexpr std::chrono::seconds kMinScanEvery{5};
inline constexpr std::chrono::seconds kDefaultScanEvery{10};
inline constexpr std::chrono::seconds kMaxScanEvery{86400};

// The periodic counting scan the configuration asks for: its interval, or
// nullopt for none. `every` below 5 s means 10 s; above a day means a day.
std::optional<std::chrono::seconds> scanInterval(const app::OnlineCfg& cfg);

enum class ScanChoice { None, List, Range };
ScanChoice chooseScan(const app::OnlineCfg& cfg);

// The body posted to "/c/ping" (keys sorted; `alive` null when empty).
std::string pingReport(const ScanResult& result, std::string_view code, bool test);

// One counting scan of `cfg` and its report. A scan that was stopped part way
// is not reported.
void runScan(const app::Context& ctx, bool test, const app::OnlineCfg& cfg, std::stop_token stop);

// The two tickers of the counting loop: configuration refresh (one at once,
// then every minute) and the counting scan (absent, or every N seconds).
class CountingSchedule {
 public:
  enum class Due { None, Refresh, Scan };
  enum class Change { Stopped, Kept, Started };

  explicit CountingSchedule(const base::Clock& clock, std::chrono::milliseconds refreshEvery = kRefreshEvery);

  // Takes one pending tick: a refresh before a scan.
  Due take();
  // When something falls due next (a time in the past when something is
  // pending already).
  base::SteadyTime nextWake() const;

  // Keeps a scan ticker with the same interval, else replaces it (its first
  // tick one interval from now); nullopt removes it.
  Change setScanInterval(std::optional<std::chrono::seconds> every);
  std::optional<std::chrono::seconds> scanInterval() const;

 private:
  const base::Clock& clock_;
  base::Ticker refresh_;
  std::optional<base::Ticker> scan_;
};

// What the loop calls; the module's real ones fetch, scan, start tasks and
// publish to the configuration channel, tests put recorders in their place.
struct CountingHooks {
  std::function<base::Result<app::OnlineCfg>()> fetch;
  std::function<void(const app::OnlineCfg&)> scan;              // periodic scan, in the step itself
  std::function<void(const app::OnlineCfg&)> startTestScan;     // an extra scan, on its own queue
  std::function<void(const std::string& token)> startNameScan;  // on its own queue
  std::function<void(const app::OnlineCfg&)> publish;           // to the bridges, in subscription order
};

class CountingLoop {
 public:
  CountingLoop(CountingHooks hooks, const base::Clock& clock, std::chrono::milliseconds refreshEvery = kRefreshEvery);

  // Handles one due tick; false when nothing was due.
  bool step();
  base::SteadyTime nextWake() const { return schedule_.nextWake(); }

  const app::OnlineCfg& config() const { return cfg_; }
  const CountingSchedule& schedule() const { return schedule_; }

 private:
  void refresh();

  CountingHooks hooks_;
  CountingSchedule schedule_;
  app::OnlineCfg cfg_;     // all zero until the first successful fetch
  std::string lastToken_;  // the last name-scan token that started a scan
};

// The counting loop of the tray process. At most one name scan and one extra
// (test) scan run at a time: a newer request waits for the running one, and
// replaces an older request that was still waiting.
class CountingModule final : public app::Module {
 public:
  explicit CountingModule(std::chrono::milliseconds refreshEvery = kRefreshEvery) : refreshEvery_(refreshEvery) {}
  std::string_view name() const override { return "计数循环"; }
  void start(const app::Context& ctx) override;
  bool stop(base::SteadyTime deadline) override;

 private:
  std::chrono::milliseconds refreshEvery_;
  std::optional<app::Context> ctx_;
  std::unique_ptr<net::JobQueue> nameScans_;
  std::unique_ptr<net::JobQueue> testScans_;
  std::unique_ptr<CountingLoop> loop_;
  std::shared_ptr<net::StepLoop> runner_;
};

}  // namespace counter
