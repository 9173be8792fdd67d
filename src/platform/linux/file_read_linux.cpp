// Linux backend: files read at any offset with pread.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/file_read.h"

namespace platform {

base::Result<ReadOnlyFile> ReadOnlyFile::open(const std::filesystem::path& p) {
  // Non-blocking: opening a pipe for reading would otherwise wait for a writer.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return base::fail("文件不存在", base::ErrKind::NotFound, 0, e);
    return base::fail(std::strerror(e), base::ErrKind::Io, 0, e);
  }
  ReadOnlyFile f;
  f.handle_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    return base::fail(std::strerror(e), base::ErrKind::Io, 0, e);
  }
  if (!S_ISREG(st.st_mode)) return base::fail("不是普通文件", base::ErrKind::NotFound, 0, EISDIR);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  f.size_ = static_cast<std::uint64_t>(st.st_size);
  // A time the clock cannot hold is clamped, not wrapped.
  constexpr auto lo = std::chrono::duration_cast<std::chrono::seconds>(base::WallTime::duration::min()).count() + 1;
  constexpr auto hi = std::chrono::duration_cast<std::chrono::seconds>(base::WallTime::duration::max()).count() - 1;
  auto secs = std::clamp<std::int64_t>(st.st_mtim.tv_sec, lo, hi);
  f.modified_ = base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return f;
}

void ReadOnlyFile::close() {
  if (handle_ != kInvalid) ::close(static_cast<int>(handle_));
  handle_ = kInvalid;
}

base::Result<std::size_t> ReadOnlyFile::readAt(std::uint64_t offset, std::span<char> out) const {
  if (!isOpen()) return base::fail("文件未打开", base::ErrKind::Io);
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t want = std::min<std::size_t>(out.size() - done, std::size_t(1) << 30);
    ssize_t n = ::pread(static_cast<int>(handle_), out.data() + done, want, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      return base::fail(std::strerror(e), base::ErrKind::Io, 0, e);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::optional<FileSender> FileSender::to(std::uintptr_t socket) {
  int fd = ::fcntl(static_cast<int>(socket), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return FileSender(fd);
}

FileSender::FileSender(FileSender&& o) noexcept : sock_(std::exchange(o.sock_, -1)) {}

FileSender& FileSender::operator=(FileSender&& o) noexcept {
  std::swap(sock_, o.sock_);
  return *this;
}

FileSender::~FileSender() {
  if (sock_ >= 0) ::close(static_cast<int>(sock_));
}

base::Result<std::size_t> FileSender::send(const ReadOnlyFile& file, std::uint64_t offset, std::size_t max) {
  if (!file.isOpen() || sock_ < 0) return base::fail("文件未打开", base::ErrKind::Io);
  // One call moves at most about 2 GiB.
  max = std::min<std::size_t>(max, std::size_t(1) << 30);
  auto off = static_cast<off_t>(offset);
  for (;;) {
    ssize_t n = ::sendfile(static_cast<int>(sock_), static_cast<int>(file.handle_), &off, max);
    if (n >= 0) {
      // Nothing where the file should go on: it became shorter.
      if (n == 0 && max > 0) return base::fail("文件变短了", base::ErrKind::Io);
      return static_cast<std::size_t>(n);
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) return 0;
    return base::fail(std::strerror(e), base::ErrKind::Io, 0, e);
  }
}

}  // namespace platform
