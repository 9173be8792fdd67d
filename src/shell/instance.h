// One tray process per user, and the hand-over to the running one.
#pragma once

#include <chrono>
#include <functional>

#include "app/identity.h"
#include "platform/instance.h"

namespace shell {

inline constexpr int kSingletonAttempts = 9;
inline constexpr std::chrono::milliseconds kSingletonPause{400};

// True when another tray process holds the instance lock after nine attempts
// 400 ms apart (so a process that is just ending gets 3.2 s to go). A lock
// that cannot be created at all counts as "no other instance".
bool agentAlreadyRunning(const std::function<platform::Singleton()>& acquire = [] {
  return platform::singletonAcquire(app::kSingletonName);
}, const std::function<void(std::chrono::milliseconds)>& pause = {});

// Brings the running console window to the front, or opens one.
void bringExistingWindowToFront();

}  // namespace shell
