#pragma once

#include "base/tasks.h"

namespace shell {

// Starts the tray process's long-lived loops in their fixed order. Every loop
// ends at its next wait once the group is stopped.
void startLoops(base::TaskGroup& loops);

}  // namespace shell
