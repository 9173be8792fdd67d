#pragma once

namespace shell {

struct TrayOptions {
  bool headless = false;  // no icon, no window
};

// The tray process: single instance, autostart, the loops, the console window
// and the tray menu until "退出". Returns the process exit status.
int runTray(const TrayOptions& opts);

}  // namespace shell
