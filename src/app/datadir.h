#pragma once

#include <filesystem>

namespace app {

// The data directory every module keeps its files in: LOCALAPPDATA (when not
// empty), else the user's configuration folder, joined with "HalvardCounter".
// Each call creates it (mode 0700: logs name signed links, and the folder
// holds keys) and returns the path even if that failed.
std::filesystem::path dataDir();

// Takes other users' rights away from a data directory that an earlier
// version created readable for all; says so when that fails.
void makeDataDirPrivate(const std::filesystem::path& dir);

}  // namespace app
