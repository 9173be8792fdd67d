// Putting a new program in place of the running one: the agent's other
// processes are closed, the running file steps aside, the new one takes its
// name and is started, and this process ends. Every step that fails is
// undone, so the program's folder always holds a program that starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/module.h"
#include "base/result.h"
#include "update/state.h"

namespace update {

namespace fs = std::filesystem;

// What the swap needs from the rest of the program.
struct SwapHooks {
  // Lets go of the single-instance lock, so that the new program takes it at
  // once, and takes it again when the new program could not be started.
  std::function<void()> releaseInstance;
  std::function<void()> retakeInstance;
  // Stops the air-conditioner executor, which would keep old files in use.
  std::function<void()> stopExecutor;
  // Opens the console again after a failed swap closed it.
  std::function<void()> reopenConsole;
  // Arguments of the new program.
  std::vector<std::string> args;
};

// Where the running program goes during a swap: P + ".old" when that name is
// (or can be made) free, else P + ".old-<unix seconds>".
fs::path freeOldPath(const fs::path& program, std::int64_t unixSeconds);

// Removes what earlier swaps left beside `exe` (exe + ".old", exe + ".old-*",
// and the temporary file of an exe + ".new" that was never finished).
void cleanupOldBinary(const fs::path& exe);

// Whether `image` is this program or a still-running earlier one that was
// renamed to program + ".old…" (paths cleaned and compared in lower case).
bool isOurImage(const fs::path& program, const fs::path& image);

// Other processes running `program` (or an earlier, renamed copy of it), of
// this user and this session.
std::vector<long> siblingProcs(const fs::path& program);
void closeProcs(const std::vector<long>& pids);

// The whole file, or empty on any error (the patch base for our own package).
std::string readSelf(const fs::path& path);

// The steps of the swap up to and including the start of the new program,
// with every undo. `start` starts the program at the given path. Returns
// when the new program runs (the caller then ends this process) or with the
// error after everything was put back.
base::Status swapProgram(const fs::path& program, std::string_view package, const SwapHooks& hooks,
                         const std::function<base::Status(const fs::path&)>& start, std::int64_t unixSeconds);

// The file swap and restart of the running program: does not return on
// success.
base::Status applySelfUpdate(std::string_view package, const SwapHooks& hooks);

// Closes the siblings, swaps, and on failure reports it, blocks further tries
// and reopens the console. Does not return when the swap succeeds.
void upgradeWith(const fs::path& program, std::string_view package, std::string_view newVersion, const SwapHooks& hooks,
                 app::UpdateError& updErr, BlockStore& blocks);

}  // namespace update
