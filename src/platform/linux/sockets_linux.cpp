#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/sockets.h"

namespace platform {

void keepSocketPrivate(std::uintptr_t handle) {
  int fd = static_cast<int>(handle);
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

base::Status prepareListener(std::uintptr_t handle) {
  keepSocketPrivate(handle);
  int on = 1;
  if (::setsockopt(static_cast<int>(handle), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return base::fail(fmt::format("SO_REUSEADDR: {}", std::strerror(errno)), base::ErrKind::Io, 0, errno);
  return base::ok();
}

// Linux reports a refused connection as soon as the reset arrives.
void prepareProbe(std::uintptr_t handle) { keepSocketPrivate(handle); }

}  // namespace platform
