#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/strings.h"
#include "platform/files.h"
#include "platform/sys.h"

extern char** environ;

namespace platform {

namespace {

Names gNames;

// The terminate handler, and whether the watcher is running it right now.
std::mutex gTermMu;
std::condition_variable gTermIdle;
std::function<void()> gTermHandler;
bool gTermRunning = false;
std::thread::id gTermThread;

base::Error sysError(std::string_view what, int err) {
  return base::Error(fmt::format("{}: {}", what, std::strerror(err)), base::ErrKind::Io, 0, err);
}

int gSignalPipe[2] = {-1, -1};

// Any thread may take the signal: libraries start threads of their own before
// main() (the web engine's allocator does), so a blocked mask cannot steer it.
// The handler only passes the number on; the watcher does the work.
std::atomic<int> gSignals{0};

void onSignal(int sig) {
  // A second request ends the process at once, even while the orderly path
  // of the first one hangs (the watcher is then busy and reads nothing).
  if (gSignals.fetch_add(1) > 0) ::_exit(128 + sig);
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(gSignalPipe[1], &b, 1);
  errno = saved;
}

void signalWatcher() {
  int count = 0;
  while (true) {
    unsigned char b = 0;
    ssize_t n = ::read(gSignalPipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;
    std::function<void()> handler;
    {
      std::lock_guard lk(gTermMu);
      // Without a handler there is no orderly path to take.
      if (!gTermHandler || ++count > 1) std::_Exit(128 + b);
      handler = gTermHandler;
      gTermRunning = true;
      gTermThread = std::this_thread::get_id();
    }
    handler();
    {
      std::lock_guard lk(gTermMu);
      gTermRunning = false;
      gTermThread = {};
    }
    gTermIdle.notify_all();
  }
}

}  // namespace

void restrictLibrarySearch() {}

void init(const Names& names) {
  static std::once_flag once;
  std::call_once(once, [&] {
    gNames = names;
    signal(SIGPIPE, SIG_IGN);
    // The LAN services keep a connection per cafe PC: the usual soft limit
    // of 1024 open files is too few for a large cafe.
    struct rlimit nofile {};
    if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < 16384 && nofile.rlim_cur < nofile.rlim_max) {
      nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, 16384);
      ::setrlimit(RLIMIT_NOFILE, &nofile);
    }
    if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) return;
    // Lives as long as the process; touches only the globals above.
    std::thread(signalWatcher).detach();
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
  });
}

const Names& names() {
  return gNames;
}

std::vector<std::string> arguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
}

void onTerminate(std::function<void()> handler) {
  std::unique_lock lk(gTermMu);
  // The caller may be about to destroy what the running handler uses: wait
  // until it has returned (unless this is the handler itself calling).
  if (gTermThread != std::this_thread::get_id()) gTermIdle.wait(lk, [] { return !gTermRunning; });
  gTermHandler = std::move(handler);
}

long processId() {
  return static_cast<long>(getpid());
}

std::optional<std::string> env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

fs::path exePath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string p(buf, static_cast<std::size_t>(n));
  static constexpr std::string_view deleted = " (deleted)";
  if (p.ends_with(deleted)) p.resize(p.size() - deleted.size());
  return fs::path(p);
}

fs::path exePathResolved() {
  fs::path p = exePath();
  if (p.empty()) return p;
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p : r;
}

namespace {

fs::path homeDir() {
  if (auto h = env("HOME"); h && !h->empty() && h->front() == '/') return fs::path(*h);
  struct passwd pw {
  }, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir && res->pw_dir[0] == '/')
    return fs::path(res->pw_dir);
  return {};
}

fs::path xdgDir(const char* var, const char* homeSub) {
  if (auto v = env(var); v && !v->empty() && v->front() == '/') return fs::path(*v);
  fs::path home = homeDir();
  return home.empty() ? fs::path{} : home / homeSub;
}

// A private folder: exists (or is created) with mode 0700, is a real
// directory (not a link) and belongs to us.
bool privateDir(const fs::path& dir) {
  ::mkdir(dir.c_str(), 0700);
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

fs::path knownDir(Known which) {
  switch (which) {
    case Known::UserConfig:
      return xdgDir("XDG_CONFIG_HOME", ".config");
    case Known::UserCache:
      return xdgDir("XDG_CACHE_HOME", ".cache");
    case Known::Temp: {
      if (auto t = env("TMPDIR"); t && !t->empty() && t->front() == '/') return fs::path(*t);
      return "/tmp";
    }
    case Known::Runtime: {
      if (auto r = env("XDG_RUNTIME_DIR"); r && !r->empty() && r->front() == '/') {
        struct stat st {};
        if (stat(r->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid()) return fs::path(*r);
      }
      const std::string name = fmt::format("{}-{}", gNames.program.empty() ? "agent" : gNames.program, getuid());
      fs::path fallback = knownDir(Known::Temp) / name;
      if (privateDir(fallback)) return fallback;
      // Another account may have made that name first (the temporary folder
      // is everyone's): then a folder in our own cache folder.
      fs::path cache = knownDir(Known::UserCache);
      if (cache.empty()) return {};
      (void)createDirs(cache, fs::perms(0700));
      fs::path own = cache / (name + "-runtime");
      return privateDir(own) ? own : fs::path{};
    }
  }
  return {};
}

bool canReplaceRunningProgram() {
  return true;
}

Status replaceFile(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(sysError("重命名失败", errno));
  return {};
}

base::Result<bool> renameNoReplace(const fs::path& from, const fs::path& to) {
  // A hard link fails when the name exists, on every local file system;
  // the temporary name goes afterwards.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(sysError("重命名失败", errno));
  }
  ::unlink(from.c_str());
  return true;
}

namespace {

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("写入失败", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

class PosixWriteFile final : public WriteFile {
 public:
  explicit PosixWriteFile(int fd) : fd_(fd) {}
  ~PosixWriteFile() override { close(); }
  Status write(std::string_view data) override { return writeAll(fd_, data); }
  Status syncAndClose() override {
    if (fd_ < 0) return {};
    int rc = ::fsync(fd_);
    int err = errno;
    int rc2 = ::close(fd_);
    int err2 = errno;
    fd_ = -1;
    if (rc != 0) return std::unexpected(sysError("写入磁盘失败", err));
    if (rc2 != 0) return std::unexpected(sysError("写入磁盘失败", err2));
    return {};
  }
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class PosixReadFile final : public ReadFile {
 public:
  explicit PosixReadFile(int fd) : fd_(fd) {}
  ~PosixReadFile() override { ::close(fd_); }
  Result<std::size_t> read(char* buf, std::size_t n) override {
    while (true) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) return std::unexpected(sysError("读取失败", errno));
    }
  }

 private:
  int fd_;
};

}  // namespace

Result<std::unique_ptr<WriteFile>> openForWrite(const fs::path& p, fs::perms perms) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(perms));
  if (fd < 0) return std::unexpected(sysError(fmt::format("无法写入 {}", p.string()), errno));
  return std::unique_ptr<WriteFile>(new PosixWriteFile(fd));
}

Result<std::unique_ptr<WriteFile>> createForWrite(const fs::path& p, fs::perms perms) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(perms));
  if (fd < 0) return std::unexpected(sysError(fmt::format("无法写入 {}", p.string()), errno));
  return std::unique_ptr<WriteFile>(new PosixWriteFile(fd));
}

Result<std::unique_ptr<ReadFile>> openForRead(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    auto e = sysError(fmt::format("无法读取 {}", p.string()), err);
    if (err == ENOENT) e.kind = base::ErrKind::NotFound;
    return std::unexpected(e);
  }
  return std::unique_ptr<ReadFile>(new PosixReadFile(fd));
}

Status probeWritable(const fs::path& p, fs::perms perms) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, static_cast<mode_t>(perms));
  if (fd < 0) {
    int err = errno;
    return base::fail(std::strerror(err), base::ErrKind::Io, 0, err);
  }
  ::close(fd);
  ::unlink(p.c_str());
  return {};
}

Status appendToFile(const fs::path& p, std::string_view data, fs::perms perms) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(perms));
  if (fd < 0) return std::unexpected(sysError("无法打开文件", errno));
  auto r = writeAll(fd, data);
  ::close(fd);
  return r;
}

Status syncTree(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sysError("写入磁盘失败", errno));
  int rc = ::syncfs(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(sysError("写入磁盘失败", err));
  return {};
}

void removeTree(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);  // lstat: a link is not followed
  if (ec) return;
  if (fs::is_directory(st)) {
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) removeTree(it->path());
  }
  fs::remove(p, ec);
}

Status touchFile(const fs::path& p, fs::perms perms) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(perms));
  if (fd < 0) return std::unexpected(sysError("无法创建文件", errno));
  ::close(fd);
  return {};
}

Status makePrivate(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sysError(fmt::format("无法打开目录 {}", dir.string()), errno));
  struct stat st {};
  Status r;
  if (::fstat(fd, &st) != 0)
    r = std::unexpected(sysError(fmt::format("无法读取目录 {}", dir.string()), errno));
  else if (st.st_uid != ::geteuid())
    r = base::fail(fmt::format("目录 {} 属于别的用户", dir.string()), base::ErrKind::Io);
  else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0)
    r = std::unexpected(sysError(fmt::format("无法收紧目录 {} 的权限", dir.string()), errno));
  ::close(fd);
  return r;
}

bool samePath(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  fs::path ca = fs::weakly_canonical(a, ea), cb = fs::weakly_canonical(b, eb);
  return !ea && !eb && !ca.empty() && ca == cb;
}

void randomBytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no entropy source at all: nothing sane to do
    }
    done += static_cast<std::size_t>(n);
  }
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return base::iequalsAscii(a, b);
}

std::optional<std::string> machineGuid() {
  auto id = readFileCapped("/etc/machine-id", 4096);
  if (!id) return std::nullopt;
  std::string t = base::trim(*id);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace platform
