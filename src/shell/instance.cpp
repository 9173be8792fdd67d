#include "shell/instance.h"

#include <thread>

#include "base/version.h"
#include "shell/launch.h"

namespace shell {

bool agentAlreadyRunning(const std::function<plat::Singleton()>& acquire,
                         const std::function<void(std::chrono::milliseconds)>& pause) {
  for (int attempt = 1;; ++attempt) {
    if (acquire() != plat::Singleton::Exists) return false;
    if (attempt == kSingletonAttempts) return true;
    if (pause) pause(kSingletonPause);
    else std::this_thread::sleep_for(kSingletonPause);
  }
}

void bringExistingWindowToFront() {
  if (!plat::activateWindow(hv::kWindowTitle)) launchWindow();
}

}  // namespace shell
