#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
  // glibc reports a failed exec (missing, not executable, not a program) or
  // chdir here, from the child, before it returns.
  if (rc != 0)
    return base::fail(fmt::format("无法启动 {}: {}", opts.program.string(), std::strerror(rc)),
                      rc == ENOENT || rc == ENOTDIR ? base::ErrKind::NotFound : base::ErrKind::Io, 0, rc);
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

void waitChildEnded(Child& child) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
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

namespace {

// Whole decimal numbers only: /proc also holds "self", "sys", "1a"...
long parsePid(const char* name) {
  long v = 0;
  if (!*name) return 0;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9' || v > 100'000'000) return 0;
    v = v * 10 + (*p - '0');
  }
  return v;
}

// A process that has ended but is not yet reaped is a zombie: it runs no code
// and holds no files, so for whoever ends it, it is gone.
bool isZombie(long pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  std::string_view stat(buf, static_cast<std::size_t>(n));
  // "pid (name) S ...": the name may hold spaces and ')' itself.
  auto close = stat.rfind(')');
  return close != std::string_view::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool gone(long pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  return isZombie(pid);
}

// Drops the ids that are gone; false when some remain after `limit`.
bool waitGone(std::vector<long>& pids, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    std::erase_if(pids, gone);
    if (pids.empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::vector<long> listProcessIds() {
  std::vector<long> ids;
  DIR* dir = ::opendir("/proc");
  if (!dir) return ids;
  while (const dirent* e = ::readdir(dir))
    if (long pid = parsePid(e->d_name); pid > 0) ids.push_back(pid);
  ::closedir(dir);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The kernel's link follows renames of the file; a deleted file shows with
// " (deleted)" appended, which is left for the caller to judge.
fs::path processImagePath(long pid) {
  if (pid <= 0) return {};
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buf(4096, '\0');
  while (true) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buf.size()) return fs::path(buf.substr(0, static_cast<std::size_t>(n)));
    if (buf.size() >= 1 << 20) return {};
    buf.resize(buf.size() * 2);
  }
}

bool sameUserAndSession(long pid) {
  if (pid <= 0) return false;
  // /proc/<pid> belongs to the process's effective user.
  struct stat st {};
  std::string dir = "/proc/" + std::to_string(pid);
  return ::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

void endProcesses(const std::vector<long>& pids, std::chrono::milliseconds grace, std::chrono::milliseconds wait) {
  const long self = static_cast<long>(::getpid());
  std::vector<long> left;
  for (long pid : pids) {
    // 0 and negative ids name process groups; ourselves is not ours to end here.
    if (pid <= 0 || pid == self || std::find(left.begin(), left.end(), pid) != left.end()) continue;
    // Not there any more, or not ours to signal: nothing to wait for.
    if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) continue;
    left.push_back(pid);
  }
  if (waitGone(left, grace)) return;
  for (long pid : left) ::kill(static_cast<pid_t>(pid), SIGKILL);
  waitGone(left, wait);
}

[[noreturn]] void exitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace platform
