// Starting, waiting for and ending processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform {

namespace fs = std::filesystem;

struct SpawnOpts {
  fs::path program;
  std::vector<std::string> args;                // not including the program itself
  fs::path cwd;                                 // empty: inherit
  std::optional<std::vector<std::string>> env;  // "K=V" entries; nullopt: inherit
  bool hidden = false;                          // no console window (Windows)
};

// A started process. Owns the system's handle to it (a process handle on
// Windows); dropping the object releases the handle, never the process.
class Child {
 public:
  Child() = default;
  Child(long pid, std::intptr_t handle) : pid_(pid), handle_(handle) {}
  Child(Child&& o) noexcept : pid_(o.pid_), handle_(o.handle_) { o.pid_ = 0, o.handle_ = 0; }
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  long pid() const { return pid_; }
  std::intptr_t handle() const { return handle_; }
  bool valid() const { return pid_ != 0; }

 private:
  long pid_ = 0;
  std::intptr_t handle_ = 0;
};

// Starts a process that inherits no handle of ours (beyond the standard
// streams). It survives the end of this process.
base::Result<Child> spawn(const SpawnOpts& opts);

// Waits for the child to end. With a limit, returns nullopt when it is still
// running. The exit status, or -1 when it is unknown (killed by a signal).
std::optional<int> waitChild(Child& child, std::optional<std::chrono::milliseconds> limit);

// Blocks until the child has ended, without collecting it: its id stays
// taken (and killChild stays safe) until waitChild has run.
void waitChildEnded(Child& child);

// Ends the child at once (SIGKILL; TerminateProcess on Windows). Waiting for
// it is still the caller's.
base::Status killChild(Child& child);

// Starts the process and reaps it in the background once it ends, so that no
// zombie is left behind. Nothing waits for it otherwise.
base::Status spawnDetached(const SpawnOpts& opts);

// The ids of every process of the system that this user may see, this one
// included (never id 0). A snapshot: any of them may be gone by the time it
// is looked at, and its id taken by a new process.
std::vector<long> listProcessIds();

// The full path of the program the process runs, as the system knows it now:
// a program file renamed while it runs shows its new name (that is how a
// process still running an older, renamed copy is recognised). On Linux a
// deleted program file shows with " (deleted)" appended. Empty when it
// cannot be read (no such process, a kernel thread, or someone else's).
fs::path processImagePath(long pid);

// Whether the process runs as this user in this process's session: Windows,
// the same logon session and the same account; Linux, the same user id (the
// instance lock is per user there, so a user's agents share one "session").
// False when it cannot be told (no such process, not allowed to look).
bool sameUserAndSession(long pid);

// Ends the processes and returns once all are gone or the time is up; what is
// left then runs on. Ids that no longer exist, ids of 0 and below (process
// groups on Linux) and this process's own id are skipped.
//   Linux: SIGTERM to each; those still running after `grace` get SIGKILL;
//   then up to `wait` in all for them to go. A process that has ended but is
//   not yet reaped (a zombie, also a child of ours) counts as gone.
//   Windows: TerminateProcess with exit code 0, which is final at once, so
//   `grace` is unused; then up to `wait` in all for them to go.
void endProcesses(const std::vector<long>& pids, std::chrono::milliseconds grace, std::chrono::milliseconds wait);

// Ends this process at once with `status`: stdout and stderr are flushed,
// nothing else runs (no destructors, no atexit handlers, no thread joins, and
// on Windows no library detach code, which could wait on a lock that another
// thread holds).
[[noreturn]] void exitNow(int status);

}  // namespace platform
