// One tray process per user, and the hand-over to the running one.
#pragma once

#include <chrono>
#include <functional>

#include "app/identity.h"
#include "platform/instance.h"

namespace shell {

inline constexpr int kSingletonAttempts = 9;
inline constexpr std::chrono::milliseconds kSingletonPause{400};

enum class Instance {
  First,    // this process holds the lock now
  Another,  // another tray process holds it
  Failed,   // the lock could not be created or taken
};

// Takes the instance lock; while another tray process holds it, tries again
// nine times 400 ms apart (so a process that is just ending gets 3.2 s to
// go). A lock that cannot be had for any other reason is a failure: running
// without it would let two agents run side by side.
Instance takeSingleInstance(
    const std::function<platform::Singleton()>& acquire =
        [] { return platform::singletonAcquire(app::kSingletonName); },
    const std::function<void(std::chrono::milliseconds)>& pause = {});

// Brings the running console window to the front, or opens one.
void bringExistingWindowToFront();

}  // namespace shell
