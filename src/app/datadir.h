#pragma once

#include <filesystem>

namespace app {

// The data directory every module keeps its files in: LOCALAPPDATA (when not
// empty), else the user's configuration folder, joined with "HalvardCounter".
// Each call creates it (mode 0755) and returns the path even if that failed.
std::filesystem::path dataDir();

}  // namespace app
