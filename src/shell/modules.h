#pragma once

#include <memory>
#include <vector>

#include "app/module.h"

namespace shell {

// The feature modules of the tray process, in their start order (they stop in
// the reverse order).
std::vector<std::unique_ptr<app::Module>> trayModules();

}  // namespace shell
