#include "shell/launch.h"

#include <atomic>

#include "base/log.h"
#include "platform/process.h"
#include "platform/sys.h"

namespace shell {

namespace {
std::atomic<bool> gWindows{true};
}

void setWindowsEnabled(bool enabled) { gWindows = enabled; }

void launchWindow() {
  if (!gWindows) return;
  auto exe = platform::exePath();
  if (exe.empty()) return;
  (void)platform::spawnDetached({.program = exe, .args = {"--window"}, .cwd = exe.parent_path()});
}

}  // namespace shell
