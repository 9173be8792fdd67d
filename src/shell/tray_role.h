#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "app/module.h"
#include "platform/ui.h"

namespace shell {

// Exit status of a quit whose tasks did not end within the quit budget.
inline constexpr int kExitQuitOverrun = 3;

struct TrayOptions {
  bool headless = false;  // no icon, no window
  // Time the menu and the modules get to end after "退出".
  std::chrono::milliseconds quitBudget{10000};
  // Runs before each menu click is handled, on the menu's queue (tests).
  std::function<void(int id)> beforeClick;
  // What the tray process runs; empty: the real ones (trayModules(), the
  // platform's tray). Tests put their own in.
  std::function<std::vector<std::unique_ptr<app::Module>>()> modules;
  std::function<std::unique_ptr<platform::Tray>()> tray;
};

// The tray process: single instance, autostart, the modules, the console
// window and the tray menu until "退出". Returns the process exit status; a
// quit that overruns its budget is logged and ends the process at once with
// kExitQuitOverrun, without tearing anything down.
int runTray(const TrayOptions& opts);

}  // namespace shell
