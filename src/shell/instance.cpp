#include "shell/instance.h"

#include <thread>

#include "app/identity.h"
#include "shell/launch.h"

namespace shell {

bool agentAlreadyRunning(const std::function<platform::Singleton()>& acquire,
                         const std::function<void(std::chrono::milliseconds)>& pause) {
  for (int attempt = 1;; ++attempt) {
    if (acquire() != platform::Singleton::Exists) return false;
    if (attempt == kSingletonAttempts) return true;
    if (pause) pause(kSingletonPause);
    else std::this_thread::sleep_for(kSingletonPause);
  }
}

void bringExistingWindowToFront() {
  if (!platform::activateWindow(app::windowTitle())) launchWindow();
}

}  // namespace shell
