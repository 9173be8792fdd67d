// A file opened for reading at any offset, from any number of threads at
// once (no shared file position). Serving a file through one of these sends
// the file that was examined, even when it is renamed or removed meanwhile:
// on Windows it is opened so that others may still read, rename and delete it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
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
  static constexpr std::intptr_t kInvalid = -1;
  void close();

  std::intptr_t handle_ = kInvalid;  // a descriptor or a HANDLE
  std::uint64_t size_ = 0;
  base::WallTime modified_{};
};

}  // namespace platform
