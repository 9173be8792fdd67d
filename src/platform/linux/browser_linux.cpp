// Linux: the browser for the console window is Chromium when the setting
// HV_CONSOLE_BROWSER asks for it (the window is WebKitGTK otherwise). It gets
// the DevTools pipe as fds 3 (it reads) and 4 (it writes).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/strings.h"
#include "platform/browser.h"
#include "platform/linux/browser_linux.h"
#include "platform/linux/spawn_attr.h"
#include "platform/sys.h"
#include "platform/webview_cdp.h"

extern char** environ;

namespace platform {

namespace {

constexpr const char* kSetting = "HV_CONSOLE_BROWSER";

bool isProgram(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<fs::path> onPath(std::string_view name) {
  auto path = env("PATH");
  for (auto dir : base::split(path.value_or("/usr/local/bin:/usr/bin:/bin"), ':')) {
    if (dir.empty()) continue;
    fs::path p = fs::path(std::string(dir)) / std::string(name);
    if (isProgram(p)) return p;
  }
  return std::nullopt;
}

class FdPipeEnd final : public PipeEnd {
 public:
  explicit FdPipeEnd(int fd) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~FdPipeEnd() override {
    close();
    if (wake_ >= 0) ::close(wake_);
  }

  base::Result<std::size_t> read(std::span<char> buf) override {
    int fd = fd_.load();
    if (fd < 0 || cancelled_) return std::size_t{0};
    while (true) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(fds, wake_ >= 0 ? 2 : 1, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::fail(std::strerror(errno), base::ErrKind::Io, 0, errno);
      }
      if (cancelled_ || (fds[1].revents & POLLIN)) return std::size_t{0};
      ssize_t r = ::read(fd, buf.data(), buf.size());
      if (r < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return base::fail(std::strerror(errno), base::ErrKind::Io, 0, errno);
      }
      return static_cast<std::size_t>(r);
    }
  }

  base::Status writeAll(std::string_view data) override {
    int fd = fd_.load();
    if (fd < 0) return base::fail("管道已关闭", base::ErrKind::Io);
    while (!data.empty()) {
      ssize_t w = ::write(fd, data.data(), data.size());  // SIGPIPE is ignored: EPIPE instead
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::fail(std::strerror(errno), base::ErrKind::Io, 0, errno);
      }
      data.remove_prefix(static_cast<std::size_t>(w));
    }
    return base::ok();
  }

  void cancel() override {
    cancelled_ = true;
    if (wake_ >= 0) {
      std::uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
  }

  // Only once the reader is gone (the connection cancels and joins first).
  void close() override {
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }

 private:
  std::atomic<int> fd_;
  int wake_;
  std::atomic<bool> cancelled_{false};
};

// A copy of `fd` numbered 10 or above (so that placing it at 3 or 4 in the
// child is a real dup2, which clears close-on-exec).
int highFd(int fd) {
  int h = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return h;
}

}  // namespace

namespace linux_detail {

bool consoleBrowserSelected() {
  auto v = env(kSetting);
  return v && !v->empty();
}

base::Result<std::unique_ptr<WebView>> createBrowserWebView(const WebViewOptions& opts) {
  auto browser = findBrowser();
  if (!browser)
    return base::fail(fmt::format("找不到 {} 指定的浏览器（{}）", kSetting, env(kSetting).value_or("")),
                      base::ErrKind::NotFound);
  CdpWebViewConfig cfg{.browser = *browser, .extraArgs = opts.engineArgs};
  if (opts.engineAnswerLimit.count() > 0) cfg.answerLimit = opts.engineAnswerLimit;
  return createCdpWebView(opts, cfg);
}

}  // namespace linux_detail

std::optional<BrowserProgram> findBrowser() {
  std::string v = env(kSetting).value_or("");
  if (v.empty()) v = "chromium";
  if (v.front() == '/') {
    fs::path p = base::u8path(v);
    if (!isProgram(p)) return std::nullopt;
    return BrowserProgram{p, base::u8str(p.filename())};
  }
  struct Known {
    const char* setting;
    const char* names[3];
    const char* shown;
  };
  static constexpr Known kKnown[] = {
      {"chromium", {"chromium", "chromium-browser", nullptr}, "Chromium"},
      {"chrome", {"google-chrome", "google-chrome-stable", nullptr}, "Google Chrome"},
      {"edge", {"microsoft-edge", "microsoft-edge-stable", nullptr}, "Microsoft Edge"},
  };
  for (const auto& k : kKnown) {
    if (v != k.setting) continue;
    for (const char* n : k.names) {
      if (!n) break;
      if (auto p = onPath(n)) return BrowserProgram{*p, k.shown};
    }
  }
  return std::nullopt;
}

base::Result<BrowserProcess> launchBrowser(const fs::path& program, const std::vector<std::string>& args) {
  int toChild[2], fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0) return base::fail(std::strerror(errno), base::ErrKind::Io, 0, errno);
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(toChild[0]), ::close(toChild[1]);
    return base::fail(std::strerror(e), base::ErrKind::Io, 0, e);
  }
  int childIn = highFd(toChild[0]), childOut = highFd(fromChild[1]);
  auto closeAll = [&] {
    for (int fd : {childIn, toChild[1], fromChild[0], childOut})
      if (fd >= 0) ::close(fd);
  };
  if (childIn < 0 || childOut < 0) {
    int e = errno;
    closeAll();
    return base::fail(std::strerror(e), base::ErrKind::Io, 0, e);
  }

  posix_spawnattr_t attr;
  linux_detail::initSpawnAttr(attr, false);  // it ends with the window process's session

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The browser's chatter stays out of our log unless asked for.
  if (!env("HV_BROWSER_STDERR")) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, childIn, 3);
  posix_spawn_file_actions_adddup2(&fa, childOut, 4);
  posix_spawn_file_actions_addclosefrom_np(&fa, 5);

  std::vector<std::string> argStore{program.string()};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(childIn);
  ::close(childOut);
  if (rc != 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    return base::fail(fmt::format("无法启动 {}: {}", program.string(), std::strerror(rc)),
                      rc == ENOENT ? base::ErrKind::NotFound : base::ErrKind::Io, 0, rc);
  }
  BrowserProcess out;
  out.child = Child(static_cast<long>(pid), 0);
  out.toBrowser = std::make_unique<FdPipeEnd>(toChild[1]);
  out.fromBrowser = std::make_unique<FdPipeEnd>(fromChild[0]);
  return out;
}

}  // namespace platform
