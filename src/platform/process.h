// Starting and reaping processes.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform {

namespace fs = std::filesystem;

struct SpawnOpts {
  fs::path program;
  std::vector<std::string> args;  // not including the program itself
  fs::path cwd;                    // empty: inherit
  std::optional<std::vector<std::string>> env;  // "K=V" entries; nullopt: inherit
  bool hidden = false;             // no console window (Windows)
};

struct Child {
  long pid = 0;
};

// Starts a detached process that inherits no handle of ours (beyond the
// standard streams). It survives the end of this process.
base::Result<Child> spawn(const SpawnOpts& opts);

// Waits for the child to end. With a limit, returns nullopt when it is still
// running. The exit status, or -1 when it is unknown (killed by a signal).
std::optional<int> waitChild(const Child& child, std::optional<std::chrono::milliseconds> limit);

// Starts the process and reaps it in the background once it ends, so that no
// zombie is left behind. Nothing waits for it otherwise.
base::Result<Child> spawnDetached(const SpawnOpts& opts);

}  // namespace platform
