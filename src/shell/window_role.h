#pragma once

#include <chrono>

namespace shell {

// A browser that crashes after running this long is restarted with a new
// window; sooner, it counts as a runtime that cannot start.
inline constexpr std::chrono::seconds kLostEngineRelaunchAfter{30};

// The window process: shows the console and ends with its window.
int runWindow();

}  // namespace shell
