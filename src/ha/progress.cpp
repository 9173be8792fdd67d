#include "ha/progress.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include <fmt/format.h>

namespace ha {

namespace {

constexpr std::chrono::seconds kTooltipEvery{1};
constexpr std::chrono::seconds kReportEvery{2};

}  // namespace

std::string trayTip(std::string_view base, std::string_view status, std::string_view step, int percent) {
  if (status == "error") return fmt::format("{}\nHome Assistant 安装未完成", base);
  if (status != "installing") return std::string(base);
  auto it = std::find(std::begin(kInstallSteps), std::end(kInstallSteps), step);
  long position = it == std::end(kInstallSteps) ? 0 : static_cast<long>(it - std::begin(kInstallSteps));
  long overall = (std::clamp(percent, 0, 100) + 100 * position) / static_cast<long>(std::size(kInstallSteps));
  return fmt::format("{}\n正在安装 Home Assistant {}%", base, std::min(overall, 99L));
}

Progress::Progress(Hooks h) : h_(std::move(h)) {}

void Progress::set(std::string_view status, std::string_view step, int percent, std::string_view message) {
  bool tip = false, report = false;
  ProgressState now;
  {
    std::lock_guard lk(mu_);
    bool changed = state_.status != status || state_.step != step;
    state_ = ProgressState{std::string(status), std::string(step), std::clamp(percent, 0, 100), std::string(message)};
    auto t = h_.clock->now();
    if (changed || !lastReport_ || t - *lastReport_ > kReportEvery) {
      report = true;
      lastReport_ = t;
    }
    if (changed || !lastTooltip_ || t - *lastTooltip_ > kTooltipEvery) {
      tip = true;
      lastTooltip_ = t;
    }
    now = state_;
  }
  // Told outside the lock: neither may call back into a held lock.
  if (tip && h_.tooltip) h_.tooltip(trayTip(h_.baseTooltip, now.status, now.step, now.percent));
  if (report && h_.report) h_.report(now);
}

void Progress::setMessage(std::string_view status, std::string_view message) {
  std::lock_guard lk(mu_);
  state_.status = std::string(status);
  state_.message = std::string(message);
  if (status == "ready") {
    state_.step = "done";
    state_.percent = 100;
  }
}

ProgressState Progress::get() const {
  std::lock_guard lk(mu_);
  return state_;
}

}  // namespace ha
