#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/linux/spawn_attr.h"
#include "platform/process.h"

extern char** environ;

namespace platform {

base::Result<Child> spawn(const SpawnOpts& opts) {
  if (opts.program.empty()) return base::fail("没有可启动的程序", base::ErrKind::NotFound);

  posix_spawnattr_t attr;
  linux_detail::initSpawnAttr(attr, true);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  // Nothing of ours beyond the standard streams reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  std::vector<std::string> argStore;
  argStore.push_back(opts.program.string());
  for (const auto& a : opts.args) argStore.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  std::vector<char*> envp;
  char** envArg = environ;
  if (opts.env) {
    envStore = *opts.env;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    envArg = envp.data();
  }

  pid_t pid = 0;
  int rc = posix_spawn(&pid, opts.program.c_str(), &fa, &attr, argv.data(), envArg);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::fail(fmt::format("无法启动 {}: {}", opts.program.string(), std::strerror(rc)), base::ErrKind::Io);
  return Child(static_cast<long>(pid), 0);
}

// A pid needs no releasing; a child nobody waited for stays a zombie until
// this process ends (spawnDetached reaps its own).
Child& Child::operator=(Child&& o) noexcept {
  pid_ = o.pid_;
  handle_ = o.handle_;
  o.pid_ = 0;
  o.handle_ = 0;
  return *this;
}

Child::~Child() = default;

std::optional<int> waitChild(Child& child, std::optional<std::chrono::milliseconds> limit) {
  auto deadline = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
  while (true) {
    int status = 0;
    pid_t r = waitpid(static_cast<pid_t>(child.pid()), &status, limit ? WNOHANG : 0);
    if (r == static_cast<pid_t>(child.pid())) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0 && errno != EINTR) return -1;
    if (limit) {
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

base::Status killChild(Child& child) {
  // pid 0 would mean our whole process group.
  if (child.pid() <= 0) return base::fail("没有可结束的进程", base::ErrKind::NotFound);
  if (kill(static_cast<pid_t>(child.pid()), SIGKILL) == 0 || errno == ESRCH) return base::ok();
  int err = errno;
  return base::fail(fmt::format("无法结束进程 {}: {}", child.pid(), std::strerror(err)), base::ErrKind::Io, 0, err);
}

base::Status spawnDetached(const SpawnOpts& opts) {
  auto c = spawn(opts);
  if (!c) return base::fail(c.error());
  // The reaper owns everything it touches.
  std::thread([child = std::move(*c)]() mutable { waitChild(child, std::nullopt); }).detach();
  return base::ok();
}

}  // namespace platform
