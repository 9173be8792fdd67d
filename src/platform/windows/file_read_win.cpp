// Windows backend: files read at any offset with ReadFile and an OVERLAPPED
// offset on a synchronous handle.
#include "platform/windows/wide.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/file_read.h"

namespace platform {

// The system's text alone: callers put it after their own words.
using windows_detail::errorText;
using windows_detail::Handle;
using windows_detail::winError;

namespace {

// 100 ns ticks between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochTicks = 116444736000000000LL;

base::WallTime wallFrom(FILETIME ft) {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
  auto ticks = static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  // A time the clock cannot hold (a zeroed one is 1601) is clamped, not wrapped.
  constexpr auto lo = std::chrono::duration_cast<Ticks>(base::WallTime::duration::min()) + Ticks(1);
  constexpr auto hi = std::chrono::duration_cast<Ticks>(base::WallTime::duration::max()) - Ticks(1);
  Ticks t = std::clamp(Ticks(ticks - kEpochTicks), lo, hi);
  return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(t));
}

HANDLE raw(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

}  // namespace

base::Result<ReadOnlyFile> ReadOnlyFile::open(const std::filesystem::path& p) {
  // Others may read, rename and delete the file while it is served (the
  // cache clean-up does). Backup semantics let a folder open, so that it can
  // be told apart from a file that cannot be opened.
  Handle h(::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) {
    DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_NAME || e == ERROR_BAD_PATHNAME ||
        e == ERROR_DIRECTORY)
      return base::fail(winError("文件不存在", e, base::ErrKind::NotFound));
    return base::fail(errorText(e), base::ErrKind::Io, 0, static_cast<int>(e));
  }
  // A device ("NUL", "CON") opens too.
  if (::GetFileType(h.get()) != FILE_TYPE_DISK) return base::fail("不是普通文件", base::ErrKind::NotFound);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) {
    DWORD e = ::GetLastError();
    return base::fail(errorText(e), base::ErrKind::Io, 0, static_cast<int>(e));
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return base::fail("不是普通文件", base::ErrKind::NotFound);
  ReadOnlyFile f;
  f.handle_ = reinterpret_cast<std::intptr_t>(h.release());
  f.size_ = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  f.modified_ = wallFrom(info.ftLastWriteTime);
  return f;
}

void ReadOnlyFile::close() {
  if (handle_ != kInvalid) ::CloseHandle(raw(handle_));
  handle_ = kInvalid;
}

base::Result<std::size_t> ReadOnlyFile::readAt(std::uint64_t offset, std::span<char> out) const {
  if (!isOpen()) return base::fail("文件未打开", base::ErrKind::Io);
  std::size_t done = 0;
  while (done < out.size()) {
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size() - done, DWORD(1) << 30));
    std::uint64_t at = offset + done;
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(at);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD got = 0;
    if (!::ReadFile(raw(handle_), out.data() + done, want, &got, &ov)) {
      DWORD e = ::GetLastError();
      if (e == ERROR_HANDLE_EOF) break;
      return base::fail(errorText(e), base::ErrKind::Io, 0, static_cast<int>(e));
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

// Windows serves files by copying them (TransmitFile wants overlapped
// sockets of its own making).
std::optional<FileSender> FileSender::to(std::uintptr_t) {
  return std::nullopt;
}

FileSender::FileSender(FileSender&& o) noexcept : sock_(std::exchange(o.sock_, -1)) {}

FileSender& FileSender::operator=(FileSender&& o) noexcept {
  std::swap(sock_, o.sock_);
  return *this;
}

FileSender::~FileSender() = default;

base::Result<std::size_t> FileSender::send(const ReadOnlyFile&, std::uint64_t, std::size_t) {
  return base::fail("不支持直接发送文件", base::ErrKind::Io);
}

}  // namespace platform
