#include "base/zip.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/strings.h"

namespace base::zip {

namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kLocator64Sig = 0x07064b50;

constexpr std::size_t kEndSize = 22;
constexpr std::size_t kLocator64Size = 20;
constexpr std::size_t kEnd64Size = 56;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kMaxComment = 0xFFFF;
constexpr std::size_t kBlock = 64 * 1024;

constexpr std::uint16_t kHostUnix = 3;
constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixSymlink = 0120000;

std::uint16_t u16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8);
}
std::uint32_t u32(const char* p) { return u16(p) | static_cast<std::uint32_t>(u16(p + 2)) << 16; }
std::uint64_t u64(const char* p) { return u32(p) | static_cast<std::uint64_t>(u32(p + 4)) << 32; }

// [off, off + len) lies within [0, end).
bool fits(std::uint64_t off, std::uint64_t len, std::uint64_t end) { return off <= end && len <= end - off; }

std::unexpected<Error> notZip() { return fail("不是 ZIP 文件", ErrKind::Decode); }
std::unexpected<Error> badDirectory() { return fail("ZIP 目录损坏", ErrKind::Decode); }
std::unexpected<Error> badData() { return fail("条目数据损坏", ErrKind::Decode); }

// A name as it may appear in a message.
std::string shown(std::string_view name) { return escapeForLog(sanitizeUtf8(name), 200); }

// Reads exactly out.size() bytes; a short read is `shortRead`.
Status readExact(const Source& src, std::uint64_t off, std::span<char> out, std::unexpected<Error> (*shortRead)()) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = src.readAt(off + got, out.subspan(got));
    if (!n) return fail(n.error());
    if (*n == 0 || *n > out.size() - got) return shortRead();
    got += *n;
  }
  return ok();
}

// The key under which Windows would store the file: "\\" as "/", one trailing
// "/" dropped, ASCII letters folded.
std::string sameFileKey(std::string_view name) {
  std::string k = toLowerAscii(name);
  std::replace(k.begin(), k.end(), '\\', '/');
  if (!k.empty() && k.back() == '/') k.pop_back();
  return k;
}

struct Directory {
  std::uint64_t entries = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t end = 0;  // where the directory must end: the first end record
  bool zip64 = false;
};

// Finds the end record (and the ZIP64 one, when there is one) from the back.
Result<Directory> findDirectory(const Source& src) {
  const std::uint64_t fileSize = src.size();
  if (fileSize < kEndSize) return notZip();
  const std::size_t tailLen = static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, kEndSize + kMaxComment));
  const std::uint64_t tailAt = fileSize - tailLen;
  std::string tail(tailLen, '\0');
  if (auto r = readExact(src, tailAt, tail, notZip); !r) return fail(r.error());

  // The last signature whose comment fits what follows it.
  std::size_t at = tailLen - kEndSize + 1;
  const char* rec = nullptr;
  while (at-- > 0) {
    const char* p = tail.data() + at;
    if (u32(p) == kEndSig && at + kEndSize + u16(p + 20) <= tailLen) {
      rec = p;
      break;
    }
  }
  if (!rec) return notZip();
  const std::uint64_t endAt = tailAt + at;

  Directory d;
  std::uint16_t disk = u16(rec + 4), dirDisk = u16(rec + 6);
  std::uint16_t onDisk = u16(rec + 8);
  d.entries = u16(rec + 10);
  d.size = u32(rec + 12);
  d.offset = u32(rec + 16);
  d.end = endAt;

  // A ZIP64 locator right before the end record points at the ZIP64 end record.
  if (endAt >= kLocator64Size) {
    std::array<char, kLocator64Size> loc;
    if (auto r = readExact(src, endAt - kLocator64Size, loc, badDirectory); !r) return fail(r.error());
    if (u32(loc.data()) == kLocator64Sig) {
      std::uint64_t at64 = u64(loc.data() + 8);
      if (u32(loc.data() + 4) != 0 || u32(loc.data() + 16) > 1) return fail("不支持分卷 ZIP", ErrKind::Decode);
      if (!fits(at64, kEnd64Size, endAt - kLocator64Size)) return badDirectory();
      std::array<char, kEnd64Size> e64;
      if (auto r = readExact(src, at64, e64, badDirectory); !r) return fail(r.error());
      if (u32(e64.data()) != kEnd64Sig) return badDirectory();
      if (u32(e64.data() + 16) != 0 || u32(e64.data() + 20) != 0 || u64(e64.data() + 24) != u64(e64.data() + 32))
        return fail("不支持分卷 ZIP", ErrKind::Decode);
      d.entries = u64(e64.data() + 32);
      d.size = u64(e64.data() + 40);
      d.offset = u64(e64.data() + 48);
      d.end = at64;
      d.zip64 = true;
      return d;
    }
  }
  if (disk != 0 || dirDisk != 0 || onDisk != d.entries) return fail("不支持分卷 ZIP", ErrKind::Decode);
  return d;
}

// The ZIP64 extended information of a central header: the fields whose
// 32-bit (16-bit for the disk) value is all ones, in this order.
Status applyZip64(std::string_view extra, Entry& e, std::uint32_t& disk) {
  const bool needSize = e.size == 0xFFFFFFFF, needComp = e.compressedSize == 0xFFFFFFFF;
  const bool needOff = e.localOffset == 0xFFFFFFFF, needDisk = disk == 0xFFFF;
  if (!needSize && !needComp && !needOff && !needDisk) return ok();
  while (extra.size() >= 4) {
    std::uint16_t id = u16(extra.data()), len = u16(extra.data() + 2);
    if (len > extra.size() - 4) break;
    std::string_view body = extra.substr(4, len);
    extra.remove_prefix(4 + len);
    if (id != 0x0001) continue;
    auto take64 = [&](std::uint64_t& v) {
      if (body.size() < 8) return false;
      v = u64(body.data());
      body.remove_prefix(8);
      return true;
    };
    if (needSize && !take64(e.size)) return badDirectory();
    if (needComp && !take64(e.compressedSize)) return badDirectory();
    if (needOff && !take64(e.localOffset)) return badDirectory();
    if (needDisk) {
      if (body.size() < 4) return badDirectory();
      disk = u32(body.data());
    }
    return ok();
  }
  return badDirectory();
}

struct Inflater {
  z_stream z{};
  bool live = false;
  ~Inflater() {
    if (live) inflateEnd(&z);
  }
};

}  // namespace

Result<std::size_t> MemorySource::readAt(std::uint64_t offset, std::span<char> out) const {
  if (offset >= bytes_.size()) return 0;
  std::size_t n = std::min<std::uint64_t>(out.size(), bytes_.size() - offset);
  std::memcpy(out.data(), bytes_.data() + offset, n);
  return n;
}

Result<Archive> open(const Source& source) {
  auto found = findDirectory(source);
  if (!found) return fail(found.error());
  const Directory& d = *found;

  if (d.size > kMaxDirectoryBytes) return fail("ZIP 目录过大", ErrKind::TooLarge);
  if (d.entries > kMaxEntries) return fail("ZIP 条目过多", ErrKind::TooLarge);
  if (d.entries * kCentralSize > d.size) return badDirectory();

  // The directory ends where the end records begin. When it ends earlier
  // than it says, the archive has a prefix (a self-extracting stub) and every
  // offset in it counts from the prefix's end; only the plain end record is
  // read that way.
  if (d.size > d.end) return badDirectory();
  const std::uint64_t dirAt = d.end - d.size;
  if (d.offset > dirAt || (d.zip64 && d.offset != dirAt)) return badDirectory();
  const std::uint64_t shift = dirAt - d.offset;

  std::string dir(static_cast<std::size_t>(d.size), '\0');
  if (auto r = readExact(source, dirAt, dir, badDirectory); !r) return fail(r.error());

  std::vector<Entry> entries;
  entries.reserve(static_cast<std::size_t>(d.entries));
  std::unordered_set<std::string> seen;
  seen.reserve(static_cast<std::size_t>(d.entries));
  std::string_view rest = dir;
  for (std::uint64_t i = 0; i < d.entries; ++i) {
    if (rest.size() < kCentralSize) return badDirectory();
    const char* h = rest.data();
    if (u32(h) != kCentralSig) return badDirectory();
    const std::size_t nameLen = u16(h + 28), extraLen = u16(h + 30), commentLen = u16(h + 32);
    if (kCentralSize + nameLen + extraLen + commentLen > rest.size()) return badDirectory();

    Entry e;
    e.name.assign(h + kCentralSize, nameLen);
    e.flags = u16(h + 8);
    e.method = u16(h + 10);
    e.crc32 = u32(h + 16);
    e.compressedSize = u32(h + 20);
    e.size = u32(h + 24);
    e.localOffset = u32(h + 42);
    std::uint32_t disk = u16(h + 34);
    if (auto r = applyZip64(rest.substr(kCentralSize + nameLen, extraLen), e, disk); !r) return fail(r.error());
    rest.remove_prefix(kCentralSize + nameLen + extraLen + commentLen);

    if (disk != 0) return fail("不支持分卷 ZIP", ErrKind::Decode);
    if (e.name.find('\0') != std::string::npos) return fail("条目名含 NUL", ErrKind::Decode);
    if (e.flags & 0x0001) return fail(fmt::format("加密的条目：{}", shown(e.name)), ErrKind::Decode);
    const std::uint16_t host = u16(h + 4) >> 8;
    const std::uint32_t mode = u32(h + 38) >> 16;
    if (host == kHostUnix && (mode & kUnixTypeMask) == kUnixSymlink)
      return fail(fmt::format("符号链接：{}", shown(e.name)), ErrKind::Decode);
    // The local header and the data lie before the directory.
    if (e.localOffset > d.offset) return badDirectory();
    e.localOffset += shift;
    if (!fits(e.localOffset, kLocalSize, dirAt) || !fits(e.localOffset + kLocalSize, e.compressedSize, dirAt))
      return badDirectory();
    e.directory = !e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\');
    if (!seen.insert(sameFileKey(e.name)).second)
      return fail(fmt::format("条目重名：{}", shown(e.name)), ErrKind::Decode);
    entries.push_back(std::move(e));
  }
  if (!rest.empty()) return badDirectory();
  return Archive(source, std::move(entries), dirAt);
}

Result<std::uint64_t> Archive::extract(const Entry& e, const Sink& sink, std::uint64_t limit) const {
  if (e.method != kStored && e.method != kDeflated)
    return fail(fmt::format("不支持的压缩方式 {}", e.method), ErrKind::Decode);
  if (e.size > limit) return fail("解压后超过大小上限", ErrKind::TooLarge);
  if (e.method == kStored && e.compressedSize != e.size) return badData();

  // The local header: its own name and extra field lengths, and sizes that
  // may be zero (a data descriptor follows the data); the directory's count.
  std::array<char, kLocalSize> lh;
  if (!fits(e.localOffset, kLocalSize, dataEnd_)) return badData();
  if (auto r = readExact(*source_, e.localOffset, lh, badData); !r) return fail(r.error());
  if (u32(lh.data()) != kLocalSig) return badData();
  if (u16(lh.data() + 6) & 0x0001) return fail(fmt::format("加密的条目：{}", shown(e.name)), ErrKind::Decode);
  if (u16(lh.data() + 8) != e.method) return badData();
  const std::uint64_t nameAt = e.localOffset + kLocalSize;
  const std::uint64_t nameLen = u16(lh.data() + 26);
  const std::uint64_t dataAt = nameAt + nameLen + u16(lh.data() + 28);
  if (!fits(nameAt, dataAt - nameAt, dataEnd_) || !fits(dataAt, e.compressedSize, dataEnd_)) return badData();
  // The local name must be the one listed, so that no reader sees another file.
  if (nameLen != e.name.size()) return badData();
  std::string localName(nameLen, '\0');
  if (auto r = readExact(*source_, nameAt, localName, badData); !r) return fail(r.error());
  if (localName != e.name) return badData();

  uLong crc = ::crc32(0, nullptr, 0);
  std::uint64_t written = 0;
  auto emit = [&](const char* p, std::size_t n) -> Status {
    if (n == 0) return ok();
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n));
    written += n;
    return sink(std::span<const char>(p, n));
  };

  std::unique_ptr<char[]> in(new char[kBlock]);
  std::uint64_t inAt = dataAt;
  const std::uint64_t inEnd = dataAt + e.compressedSize;

  if (e.method == kStored) {
    while (inAt < inEnd) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, inEnd - inAt));
      if (auto r = readExact(*source_, inAt, std::span<char>(in.get(), n), badData); !r) return fail(r.error());
      inAt += n;
      if (auto r = emit(in.get(), n); !r) return fail(r.error());
    }
  } else {
    std::unique_ptr<char[]> out(new char[kBlock]);
    Inflater inf;
    if (inflateInit2(&inf.z, -MAX_WBITS) != Z_OK) return fail("解压初始化失败");
    inf.live = true;
    for (;;) {
      if (inf.z.avail_in == 0 && inAt < inEnd) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, inEnd - inAt));
        if (auto r = readExact(*source_, inAt, std::span<char>(in.get(), n), badData); !r) return fail(r.error());
        inAt += n;
        inf.z.next_in = reinterpret_cast<Bytef*>(in.get());
        inf.z.avail_in = static_cast<uInt>(n);
      }
      // Room for one byte more than declared at most: that byte shows a lie.
      const std::uint64_t left = e.size - written;
      const std::size_t room = left >= kBlock ? kBlock : static_cast<std::size_t>(left) + 1;
      inf.z.next_out = reinterpret_cast<Bytef*>(out.get());
      inf.z.avail_out = static_cast<uInt>(room);
      const int rc = inflate(&inf.z, Z_NO_FLUSH);
      const std::size_t got = room - inf.z.avail_out;
      if (got > e.size - written) return badData();
      if (auto r = emit(out.get(), got); !r) return fail(r.error());
      if (rc == Z_STREAM_END) break;
      if (rc == Z_BUF_ERROR && inf.z.avail_in == 0 && inAt == inEnd) return badData();  // input ran out
      if (rc != Z_OK && rc != Z_BUF_ERROR) return badData();
    }
  }
  if (written != e.size) return badData();
  if (crc != e.crc32) return fail("CRC 校验不符", ErrKind::Decode);
  return written;
}

bool safeEntryName(std::string_view name) {
  if (name.empty()) return false;
  if (name.back() == '/' || name.back() == '\\') name.remove_suffix(1);
  for (;;) {
    std::size_t cut = name.find_first_of("/\\");
    if (!isSafeSingleName(name.substr(0, cut))) return false;
    if (cut == std::string_view::npos) return true;
    name.remove_prefix(cut + 1);
  }
}

}  // namespace base::zip
