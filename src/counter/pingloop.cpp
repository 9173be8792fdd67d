#include "counter/pingloop.h"

#include <algorithm>
#include <cstdlib>

#include "base/json.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/version.h"
#include "counter/cafecode.h"
#include "counter/namescan.h"
#include "counter/postjson.h"

namespace counter {

std::optional<std::chrono::seconds> scanInterval(const OnlineCfg& cfg) {
  bool wanted = cfg.mode == "ping" && (!cfg.from.empty() || (cfg.fallback && !cfg.ips.empty()));
  if (!wanted) return std::nullopt;
  if (cfg.every < kMinScanEvery.count()) return kDefaultScanEvery;
  return std::chrono::seconds(std::min<std::int64_t>(cfg.every, kMaxScanEvery.count()));
}

ScanChoice chooseScan(const OnlineCfg& cfg) {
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
  body["ver"] = base::kVersion;
  return base::dumpJson(body);
}

void runScan(bool test, const OnlineCfg& cfg, std::stop_token stop) {
  ScanResult result;
  switch (chooseScan(cfg)) {
    case ScanChoice::None:
      return;
    case ScanChoice::List:
      result = scanList(cfg.ips, stop);
      break;
    case ScanChoice::Range:
      result = scanRangeOpt(cfg.from, cfg.to, cfg.fallback, stop);
      break;
  }
  if (result.cancelled) return;
  postJSON("/c/ping", pingReport(result, machineCode(), test));
}

void Ticker::poll(base::SteadyTime now) {
  if (now < next_) return;
  pending_ = true;
  // One pending tick at most: the ones missed meanwhile are dropped.
  auto missed = (now - next_) / period_;
  next_ += period_ * (missed + 1);
}

bool Ticker::takePending() { return std::exchange(pending_, false); }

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
      OnlineCfg copy = cfg_;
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
  auto bridges = hooks_.bridges();
  bridges->mideaSetScanNets(cfg_.mscan);
  bridges->mideaApply(cfg_.eco);
  bridges->haApply(cfg_.ha);
  if (!cfg_.namescan.empty() && cfg_.namescan != lastToken_) {
    lastToken_ = cfg_.namescan;
    hooks_.startNameScan(lastToken_);
  }
  if (cfg_.test) hooks_.startTestScan(cfg_);
  schedule_.setScanInterval(scanInterval(cfg_));
}

namespace {

std::chrono::milliseconds refreshPeriod() {
#ifdef HV_TEST_HOOKS
  // End-to-end tests cannot wait a minute per configuration change.
  if (const char* v = std::getenv("HV_TEST_CONFIG_REFRESH_MS")) {
    long ms = std::strtol(v, nullptr, 10);
    if (ms > 0) return std::chrono::milliseconds(ms);
  }
#endif
  return kRefreshEvery;
}

}  // namespace

void runSteps(std::string_view label, std::stop_token done, const std::function<bool()>& step,
              const std::function<base::SteadyTime()>& nextWake) {
  while (!done.stop_requested()) {
    bool worked = false;
    base::runGuarded(label, [&] { worked = step(); });
    if (!worked) base::sleepUntil(done, nextWake());
  }
}

void pingLoop(std::stop_token done) {
  // Extra scans and name scans run in their own tasks; they stop with the loop.
  base::TaskGroup extra(done);
  CountingHooks hooks{
      .fetch = [done] { return fetchOnlineCfg(done); },
      .scan = [done](const OnlineCfg& cfg) { runScan(false, cfg, done); },
      .startTestScan =
          [&extra](const OnlineCfg& cfg) {
            extra.spawn("测试扫描", [cfg](std::stop_token st) { runScan(true, cfg, st); });
          },
      .startNameScan =
          [&extra](const std::string& token) {
            extra.spawn("名称扫描", [token](std::stop_token st) { runNameScan(token, st); });
          },
      .bridges = currentBridges,
  };
  CountingLoop loop(std::move(hooks), base::systemClock(), refreshPeriod());
  runSteps("计数循环", done, [&] { return loop.step(); }, [&] { return loop.nextWake(); });
}

}  // namespace counter
