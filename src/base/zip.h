// Reading ZIP archives that come from the network: the central directory
// (with ZIP64), stored and deflated entries, streamed out in blocks so that no
// entry is ever held whole in memory.
//
// Every size and offset is checked against the file before it is used; an
// entry never yields more than its declared size, nor more than the caller's
// limit, and its CRC-32 is checked at the end. Malformed archives fail with
// ErrKind::Decode, caps with ErrKind::TooLarge; errors of the source and of
// the sink come back as they were.
//
// Entry names are kept as stored (UTF-8 or a DOS code page): deciding whether
// a name may be used as a path is the caller's business (see safeEntryName).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base::zip {

// Random access to the bytes of an archive.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t size() const = 0;
  // Reads into `out` from `offset`; fewer bytes than asked only at the end.
  virtual Result<std::size_t> readAt(std::uint64_t offset, std::span<char> out) const = 0;
};

// An archive held in memory.
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Result<std::size_t> readAt(std::uint64_t offset, std::span<char> out) const override;

 private:
  std::string bytes_;
};

inline constexpr std::uint16_t kStored = 0;
inline constexpr std::uint16_t kDeflated = 8;

// Caps on the central directory of one archive.
inline constexpr std::uint64_t kMaxDirectoryBytes = 64ull << 20;
inline constexpr std::uint64_t kMaxEntries = 100'000;

struct Entry {
  std::string name;  // as stored, "\\" left alone
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t size = 0;  // uncompressed
  std::uint64_t localOffset = 0;  // of the local header, from the start of the source
  bool directory = false;  // the name ends in "/" or "\\"
};

// Receives an entry's data, block by block.
using Sink = std::function<Status(std::span<const char>)>;

class Archive {
 public:
  // The entries in the order of the central directory.
  const std::vector<Entry>& entries() const { return entries_; }

  // Streams the data of `entry` (one of entries()) into `sink` and returns the
  // number of bytes written. An entry declared larger than `limit` fails with
  // ErrKind::TooLarge before anything is written.
  Result<std::uint64_t> extract(const Entry& entry, const Sink& sink, std::uint64_t limit) const;

 private:
  friend Result<Archive> open(const Source& source);
  Archive(const Source& source, std::vector<Entry> entries, std::uint64_t dataEnd)
      : source_(&source), entries_(std::move(entries)), dataEnd_(dataEnd) {}

  const Source* source_;
  std::vector<Entry> entries_;
  std::uint64_t dataEnd_;  // where the central directory begins
};

// Reads the central directory. The archive refers to `source`, which must
// outlive it. Fails for the whole archive when an entry is encrypted or a
// symbolic link, when two names denote the same file on Windows, or when the
// directory does not fit the file.
Result<Archive> open(const Source& source);

// Whether an entry's name is a safe relative path: segments split on "/" and
// "\\" are each safe single names (base::isSafeSingleName), the name is not
// absolute and holds no drive letter. One trailing separator (a directory) is
// allowed.
bool safeEntryName(std::string_view name);

}  // namespace base::zip
