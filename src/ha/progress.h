// What the home-automation jobs are doing (install, adoption, uninstall),
// for the tray tooltip and the cloud. In memory only; empty at every start.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace ha {

// The install job's steps, in order: the tooltip's overall percentage.
inline constexpr std::string_view kInstallSteps[] = {"check",       "vbox_dl",  "vbox_install", "img_dl", "img_unpack",
                                                     "vm_create",   "vm_start", "ha_wait",      "onboard"};

struct ProgressState {
  std::string status;  // "installing", "adopting", "uninstalling", "stopped", "error", "ready" or empty
  std::string step;
  int percent = 0;
  std::string message;

  bool operator==(const ProgressState&) const = default;
};

// The tray's text for a state: `base` (the program's own tooltip), and a
// second line while installing or after a failed install.
std::string trayTip(std::string_view base, std::string_view status, std::string_view step, int percent);

class Progress {
 public:
  struct Hooks {
    const base::Clock* clock = &base::systemClock();
    std::function<void(const std::string&)> tooltip;  // sets the tray's tooltip
    std::string baseTooltip;
    std::function<void(const ProgressState&)> report;  // sends the status to the cloud
  };
  explicit Progress(Hooks h);

  // The whole record. A job may call this for every block it handles: the
  // tooltip changes at most once a second and the cloud hears at most every
  // 2 seconds, but a new status or step is shown and reported at once.
  void set(std::string_view status, std::string_view step, int percent, std::string_view message);
  // Status and message only ("ready" also means step "done", 100 %); neither
  // the tooltip nor the cloud is told.
  void setMessage(std::string_view status, std::string_view message);
  ProgressState get() const;

 private:
  Hooks h_;
  mutable std::mutex mu_;
  ProgressState state_;                           // mu_
  std::optional<base::SteadyTime> lastTooltip_;  // mu_
  std::optional<base::SteadyTime> lastReport_;   // mu_
};

}  // namespace ha
