// One tray process per user, and bringing the console window to the front.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace platform {

enum class Singleton { Acquired, Exists, Failed };

// Takes the named per-user instance lock. Acquired: this process now holds it
// for its whole life (never passed to children). Exists: another process holds
// it; nothing is kept. Failed: the lock could not be created at all.
Singleton singletonAcquire(std::string_view name);
void singletonRelease();

// Finds a top-level window of this user whose title is exactly `title` and
// whose process runs this same program, restores it if minimised and brings
// it to the front. False when there is no such window.
bool activateWindow(std::string_view title);

// Window side of activateWindow: until the returned object is destroyed,
// requests for `title` call `onRaise` (from a background thread).
class ActivationServer {
 public:
  virtual ~ActivationServer() = default;
};
std::unique_ptr<ActivationServer> serveActivation(std::string_view title, std::function<void()> onRaise);

}  // namespace platform
