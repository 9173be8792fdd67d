#include "platform/linux/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/tasks.h"
#include "base/paths.h"
#include "platform/sys.h"

namespace platform::linux_detail {

std::filesystem::path socketDir() {
  auto rt = knownDir(Known::Runtime);
  if (rt.empty() || names().appDir.empty()) return {};
  auto dir = rt / base::u8path(names().appDir);
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

namespace {
bool fillAddr(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.data(), s.size());
  return true;
}
}  // namespace

int connectUnix(const std::filesystem::path& path) {
  sockaddr_un addr;
  if (!fillAddr(path, addr)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

std::optional<std::string> readLine(int fd, std::size_t cap, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') return line;
    if (line.size() >= cap) return std::nullopt;
    line.push_back(c);
  }
}

bool writeAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

LineServer::~LineServer() { stop(); }

bool LineServer::start(const std::filesystem::path& path, Handler handle) {
  sockaddr_un addr;
  if (!fillAddr(path, addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::unlink(path.c_str());
  mode_t old = ::umask(077);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::listen(fd, 16) != 0 || ::pipe2(wakeFd_, O_CLOEXEC) != 0) {
    ::close(fd);
    return false;
  }
  path_ = path;
  handle_ = std::move(handle);
  listenFd_ = fd;
  thread_ = std::thread([this] { loop(); });
  return true;
}

void LineServer::stop() {
  if (listenFd_ < 0) return;
  char b = 1;
  (void)!::write(wakeFd_[1], &b, 1);
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
  ::close(wakeFd_[0]);
  ::close(wakeFd_[1]);
  listenFd_ = -1;
  ::unlink(path_.c_str());
}

void LineServer::loop() {
  while (true) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    if (auto line = readLine(c, 4096, std::chrono::milliseconds(2000))) {
      std::string reply;
      base::runGuarded("控制通道", [&] { reply = handle_(*line); });
      writeAllFd(c, reply);
    }
    ::close(c);
  }
}

}  // namespace platform::linux_detail
