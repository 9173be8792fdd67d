#include "shell/instance.h"

#include <thread>

#include "app/identity.h"
#include "shell/launch.h"

namespace shell {

Instance takeSingleInstance(const std::function<platform::Singleton()>& acquire,
                            const std::function<void(std::chrono::milliseconds)>& pause) {
  for (int attempt = 1;; ++attempt) {
    switch (acquire()) {
      case platform::Singleton::Acquired:
        return Instance::First;
      case platform::Singleton::Failed:
        return Instance::Failed;
      case platform::Singleton::Exists:
        break;
    }
    if (attempt == kSingletonAttempts) return Instance::Another;
    if (pause) pause(kSingletonPause);
    else std::this_thread::sleep_for(kSingletonPause);
  }
}

void bringExistingWindowToFront() {
  if (!platform::activateWindow(app::windowTitle())) launchWindow();
}

}  // namespace shell
