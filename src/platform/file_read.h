// A file opened for reading at any offset, from any number of threads at
// once (no shared file position). Serving a file through one of these sends
// the file that was examined, even when it is renamed or removed meanwhile:
// on Windows it is opened so that others may still read, rename and delete it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "base/clock.h"
#include "base/result.h"

namespace platform {

class ReadOnlyFile {
 public:
  // Kind NotFound when the path does not exist, is a folder or is not a
  // regular file (a device, a pipe); otherwise the system's error text.
  static base::Result<ReadOnlyFile> open(const std::filesystem::path& p);

  ReadOnlyFile() = default;
  ReadOnlyFile(ReadOnlyFile&& o) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& o) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  bool isOpen() const { return handle_ != kInvalid; }
  // As they were when the file was opened.
  std::uint64_t size() const { return size_; }
  base::WallTime modified() const { return modified_; }

  // Reads up to out.size() bytes at `offset`; fewer only at the end of the
  // file (0 past it).
  base::Result<std::size_t> readAt(std::uint64_t offset, std::span<char> out) const;

 private:
  friend class FileSender;
  static constexpr std::intptr_t kInvalid = -1;
  void close();

  std::intptr_t handle_ = kInvalid;  // a descriptor or a HANDLE
  std::uint64_t size_ = 0;
  base::WallTime modified_{};
};

// Sends file bytes to a connected stream socket without copying them through
// this process (Linux: sendfile). It holds a reference of its own to the
// socket, so that the socket being closed meanwhile (a stalled client, a
// server stopping) cannot send the bytes to whatever connection gets the
// number next; the socket is non-blocking from then on.
class FileSender {
 public:
  // nullopt where the system has no such call (Windows) or the socket cannot
  // be shared: copy the bytes instead.
  static std::optional<FileSender> to(std::uintptr_t socket);

  FileSender(FileSender&& o) noexcept;
  FileSender& operator=(FileSender&& o) noexcept;
  FileSender(const FileSender&) = delete;
  FileSender& operator=(const FileSender&) = delete;
  ~FileSender();

  // Up to `max` bytes of `file` from `offset`; 0 when the socket takes
  // nothing now. Reading the file may wait for the disk: call it where that
  // is allowed.
  base::Result<std::size_t> send(const ReadOnlyFile& file, std::uint64_t offset, std::size_t max);

 private:
  explicit FileSender(std::intptr_t s) : sock_(s) {}
  std::intptr_t sock_ = -1;
};

}  // namespace platform
