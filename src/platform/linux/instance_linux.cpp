#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "platform/instance.h"
#include "platform/linux/unix_socket.h"
#include "platform/sys.h"

namespace platform {

namespace {
std::atomic<int> gLockFd{-1};
}

Singleton singletonAcquire(std::string_view name) {
  auto dir = knownDir(Known::Runtime);
  if (dir.empty()) return Singleton::Failed;
  auto path = dir / fmt::format("{}.lock", name);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Singleton::Failed;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    return err == EWOULDBLOCK ? Singleton::Exists : Singleton::Failed;
  }
  int old = gLockFd.exchange(fd);
  if (old >= 0) ::close(old);
  return Singleton::Acquired;
}

void singletonRelease() {
  int fd = gLockFd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

bool activateWindow(std::string_view title) {
  auto dir = linux_detail::socketDir();
  if (dir.empty()) return false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    auto name = entry.path().filename().string();
    if (!name.starts_with("win-") || !name.ends_with(".sock")) continue;
    int fd = linux_detail::connectUnix(entry.path());
    if (fd < 0) {
      // Nobody listens any more: a window process that ended without tidying.
      if (errno == ECONNREFUSED) std::filesystem::remove(entry.path(), ec);
      continue;
    }
    bool raised = linux_detail::writeAllFd(fd, fmt::format("RAISE {}\n", title)) &&
                  linux_detail::readLine(fd, 64, std::chrono::milliseconds(2000)) == std::optional<std::string>("OK");
    ::close(fd);
    if (raised) return true;
  }
  return false;
}

namespace {
class LinuxActivationServer final : public ActivationServer {
 public:
  linux_detail::LineServer server;
};
}  // namespace

std::unique_ptr<ActivationServer> serveActivation(std::string_view title, std::function<void()> onRaise) {
  auto dir = linux_detail::socketDir();
  if (dir.empty()) return nullptr;
  auto s = std::make_unique<LinuxActivationServer>();
  std::string want = fmt::format("RAISE {}", title);
  bool ok = s->server.start(dir / fmt::format("win-{}.sock", processId()),
                            [want, onRaise = std::move(onRaise)](const std::string& line) -> std::string {
                              if (line != want) return "NO\n";
                              onRaise();
                              return "OK\n";
                            });
  if (!ok) return nullptr;
  return s;
}

}  // namespace platform
