#include "counter/counting.h"

#include <algorithm>
#include <cstdlib>

#include "app/identity.h"
#include "app/lanaddr.h"
#include "base/json.h"
#include "base/log.h"
#include "counter/namescan.h"
#include "counter/onlinecfg.h"
#include "platform/sys.h"

namespace counter {

std::optional<std::chrono::seconds> scanInterval(const app::OnlineCfg& cfg) {
  bool wanted = cfg.mode == "ping" && (!cfg.from.empty() || (cfg.fallback && !cfg.ips.empty()));
  if (!wanted) return std::nullopt;
  if (cfg.every < kMinScanEvery.count()) return kDefaultScanEvery;
  return std::chrono::seconds(std::min<std::int64_t>(cfg.every, kMaxScanEvery.count()));
}

ScanChoice chooseScan(const app::OnlineCfg& cfg) {
  if (cfg.fallback && !cfg.ips.empty()) return ScanChoice::List;
  if (!cfg.from.empty() && !cfg.to.empty()) return ScanChoice::Range;
  return ScanChoice::None;
}

std::string pingReport(const ScanResult& result, std::string_view code, bool test) {
  base::json body;
  if (result.alive.empty()) {
    body["alive"] = nullptr;
  } else {
    base::json alive = base::json::array();
    for (const auto& h : result.alive) alive.push_back({{"ip", h.ip}, {"via", h.via}});
    body["alive"] = std::move(alive);
  }
  body["code"] = code;
  body["icmp"] = result.icmp;
  body["tcp"] = result.tcp;
  body["test"] = test;
  body["total"] = result.total;
  body["ver"] = app::kVersion;
  return base::dumpJson(body);
}

void runScan(const app::Context& ctx, bool test, const app::OnlineCfg& cfg, std::stop_token stop) {
  ScanResult result;
  auto& io = ctx.runtime.context();
  switch (chooseScan(cfg)) {
    case ScanChoice::None:
      return;
    case ScanChoice::List:
      result = scanList(io, cfg.ips, stop);
      break;
    case ScanChoice::Range:
      result = scanRangeOpt(io, cfg.from, cfg.to, cfg.fallback, stop);
      break;
  }
  if (result.cancelled) return;
  ctx.cloud.postJSON("/c/ping", pingReport(result, ctx.cafeCode.current(), test), stop);
}

CountingSchedule::CountingSchedule(const base::Clock& clock, std::chrono::milliseconds refreshEvery)
    : clock_(clock), refresh_(clock.now(), refreshEvery, /*pendingNow=*/true) {}

CountingSchedule::Due CountingSchedule::take() {
  auto now = clock_.now();
  refresh_.poll(now);
  if (scan_) scan_->poll(now);
  if (refresh_.takePending()) return Due::Refresh;
  if (scan_ && scan_->takePending()) return Due::Scan;
  return Due::None;
}

base::SteadyTime CountingSchedule::nextWake() const {
  return scan_ ? std::min(refresh_.next(), scan_->next()) : refresh_.next();
}

CountingSchedule::Change CountingSchedule::setScanInterval(std::optional<std::chrono::seconds> every) {
  if (!every) {
    scan_.reset();
    return Change::Stopped;
  }
  if (scan_ && scan_->period() == *every) return Change::Kept;
  scan_.emplace(clock_.now(), *every);
  return Change::Started;
}

std::optional<std::chrono::seconds> CountingSchedule::scanInterval() const {
  if (!scan_) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(scan_->period());
}

CountingLoop::CountingLoop(CountingHooks hooks, const base::Clock& clock, std::chrono::milliseconds refreshEvery)
    : hooks_(std::move(hooks)), schedule_(clock, refreshEvery) {}

bool CountingLoop::step() {
  switch (schedule_.take()) {
    case CountingSchedule::Due::Refresh:
      refresh();
      return true;
    case CountingSchedule::Due::Scan: {
      app::OnlineCfg copy = cfg_;
      hooks_.scan(copy);
      return true;
    }
    case CountingSchedule::Due::None:
      break;
  }
  return false;
}

void CountingLoop::refresh() {
  auto got = hooks_.fetch();
  if (!got) return;  // previous configuration, ticker and bridges stay
  cfg_ = std::move(*got);
  hooks_.publish(cfg_);
  if (!cfg_.namescan.empty() && cfg_.namescan != lastToken_) {
    lastToken_ = cfg_.namescan;
    hooks_.startNameScan(lastToken_);
  }
  if (cfg_.test) hooks_.startTestScan(cfg_);
  schedule_.setScanInterval(scanInterval(cfg_));
}

namespace {

std::chrono::milliseconds refreshPeriod(std::chrono::milliseconds configured) {
#ifdef HV_TEST_HOOKS
  // End-to-end tests cannot wait a minute per configuration change.
  if (auto v = platform::env("HV_TEST_CONFIG_REFRESH_MS")) {
    long ms = std::strtol(v->c_str(), nullptr, 10);
    if (ms > 0) return std::chrono::milliseconds(ms);
  }
#endif
  return configured;
}

}  // namespace

void CountingModule::start(const app::Context& ctx) {
  ctx_.emplace(ctx);
  const app::Context& c = *ctx_;
  nameScans_ = std::make_unique<net::JobQueue>(c.workers, "名称扫描", 1);
  testScans_ = std::make_unique<net::JobQueue>(c.workers, "测试扫描", 1);
  CountingHooks hooks{
      .fetch =
          [&c] { return fetchOnlineCfg(c.cloud, c.cafeCode.current(), app::lanIPv4s(), c.updateError.get(), c.stop); },
      .scan = [&c](const app::OnlineCfg& cfg) { runScan(c, false, cfg, c.stop); },
      .startTestScan =
          [this, &c](const app::OnlineCfg& cfg) {
            if (!testScans_->push([&c, cfg] { runScan(c, true, cfg, c.stop); }))
              base::diag("上一次测试扫描还没结束：等待中的旧请求由最新的一个代替");
          },
      .startNameScan =
          [this, &c](const std::string& token) {
            if (!nameScans_->push([&c, token] { runNameScan(c, token, c.stop); }))
              base::diag("名称扫描还在进行：等待中的旧请求由最新的一个代替");
          },
      .publish = [&c](const app::OnlineCfg& cfg) { c.config.publish(cfg); },
  };
  loop_ = std::make_unique<CountingLoop>(std::move(hooks), base::systemClock(), refreshPeriod(refreshEvery_));
  runner_ = net::StepLoop::start(c.runtime.context(), c.workers,
                                 {.label = std::string(name()),
                                  .step = [this] { return loop_->step(); },
                                  .nextWake = [this] { return loop_->nextWake(); }},
                                 c.stop);
}

bool CountingModule::stop(base::SteadyTime deadline) {
  bool ended = !runner_ || runner_->join(deadline);
  // The scans end at their next probe once the stop token fired.
  if (nameScans_ && !nameScans_->join(deadline)) ended = false;
  if (testScans_ && !testScans_->join(deadline)) ended = false;
  return ended;
}

}  // namespace counter
