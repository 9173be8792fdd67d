#include "update/patch.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "platform/digest.h"

namespace update {
namespace {

using base::ErrKind;

constexpr std::size_t kMagicAt = 0, kOldDigestAt = 4, kNewDigestAt = 36, kOldLenAt = 68, kNewLenAt = 76,
                      kControlLenAt = 84, kDiffLenAt = 92;
constexpr std::size_t kRecordSize = 24;
// The old position may wander outside the old file, but not without bound:
// keeping it within ±2^62 leaves every sum below in 64 bits.
constexpr std::int64_t kMaxOldPos = std::int64_t{1} << 62;

std::uint64_t le64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::int64_t le64s(const char* p) {
  // Two's complement; the conversion is exact since C++20.
  return static_cast<std::int64_t>(le64(p));
}

auto broken(std::string what) {
  return base::fail(std::move(what), ErrKind::Decode);
}

// One raw DEFLATE section, inflated on demand straight into the caller's
// buffer. Everything after the last byte asked for is never looked at.
class SectionReader {
 public:
  explicit SectionReader(std::string_view in) : in_(in) { open_ = ::inflateInit2(&z_, -15) == Z_OK; }
  ~SectionReader() {
    if (open_) ::inflateEnd(&z_);
  }
  SectionReader(const SectionReader&) = delete;
  SectionReader& operator=(const SectionReader&) = delete;

  // Fills dst[0, n) or reports that the section ends, breaks off or is not
  // DEFLATE data before n bytes came out.
  bool readExactly(char* dst, std::size_t n) {
    while (n > 0) {
      if (!open_ || broken_ || ended_) return false;
      if (z_.avail_in == 0 && !in_.empty()) {
        std::size_t chunk = std::min<std::size_t>(in_.size(), UINT_MAX);
        // inflate only reads its input; the field is not const.
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in_.data()));
        z_.avail_in = static_cast<uInt>(chunk);
        in_.remove_prefix(chunk);
      }
      uInt want = static_cast<uInt>(std::min<std::size_t>(n, UINT_MAX));
      z_.next_out = reinterpret_cast<Bytef*>(dst);
      z_.avail_out = want;
      uInt inBefore = z_.avail_in;
      int rc = ::inflate(&z_, Z_NO_FLUSH);
      std::size_t got = want - z_.avail_out;
      dst += got;
      n -= got;
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc != Z_OK || (got == 0 && z_.avail_in == inBefore)) {
        // Z_BUF_ERROR (input used up), a data error, or no progress at all.
        broken_ = true;
      }
    }
    return true;
  }

 private:
  z_stream z_{};
  std::string_view in_;
  bool open_ = false;
  bool broken_ = false;
  bool ended_ = false;
};

// Moves the old position by d; false when it would leave ±2^62. The room on
// either side is at most 2^63, which is exact in unsigned 64 bits.
bool moveOldPos(std::int64_t& q, std::int64_t d) {
  auto ud = static_cast<std::uint64_t>(d);
  if (d >= 0) {
    std::uint64_t room = static_cast<std::uint64_t>(kMaxOldPos) - static_cast<std::uint64_t>(q);
    if (ud > room) return false;
  } else {
    std::uint64_t room = static_cast<std::uint64_t>(q) + static_cast<std::uint64_t>(kMaxOldPos);
    if (std::uint64_t{0} - ud > room) return false;
  }
  q += d;
  return true;
}

// dst[i] += src[i] (mod 256). Whole blocks of a fixed size first, so that
// the compiler turns them into vector code even where it would not version
// a loop of unknown length.
void addBytes(unsigned char* __restrict dst, const unsigned char* __restrict src, std::size_t n) {
  constexpr std::size_t kBlock = 64;
  std::size_t i = 0;
  for (; n - i >= kBlock; i += kBlock)
    for (std::size_t k = 0; k < kBlock; ++k) dst[i + k] = static_cast<unsigned char>(dst[i + k] + src[i + k]);
  for (; i < n; ++i) dst[i] = static_cast<unsigned char>(dst[i] + src[i]);
}

// out[i] += old[q + i] (mod 256) for i in [0, n), where q + i lies inside the
// old file; bytes facing a position outside it stay as they are.
void addOld(unsigned char* out, std::size_t n, std::string_view old, std::int64_t q) {
  std::size_t skip = 0;  // leading bytes that face positions below 0
  if (q < 0)
    skip = static_cast<std::size_t>(std::min<std::uint64_t>(n, std::uint64_t{0} - static_cast<std::uint64_t>(q)));
  std::uint64_t start = q < 0 ? 0 : static_cast<std::uint64_t>(q);
  if (skip == n || start >= old.size()) return;
  std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(n - skip, old.size() - start));
  addBytes(out + skip, reinterpret_cast<const unsigned char*>(old.data()) + start, len);
}

bool sameDigest(const platform::Sha256::Digest& d, const char* raw) {
  return std::memcmp(d.data(), raw, d.size()) == 0;
}

}  // namespace

base::Result<std::string> applyPatch(std::string_view old, std::string_view patch, std::uint64_t limit) {
  if (patch.size() < kPatchHeaderSize || patch.substr(kMagicAt, kPatchMagic.size()) != kPatchMagic)
    return broken("不是补丁文件");
  const char* h = patch.data();
  {
    platform::Sha256 sha;
    sha.update(old);
    if (!sameDigest(sha.finish(), h + kOldDigestAt)) return broken("补丁不是给这个版本的");
  }
  if (le64(h + kOldLenAt) != old.size()) return broken("老包长度不符");
  const std::uint64_t newLen = le64(h + kNewLenAt);
  // A limit beyond what a string can hold is the caller's slip; the patch is
  // refused the same way rather than failing to allocate.
  if (newLen > limit || newLen > std::string().max_size())
    return broken("补丁声称新包 " + std::to_string(newLen) + " 字节，超过上限");
  const std::uint64_t controlLen = le64(h + kControlLenAt), diffLen = le64(h + kDiffLenAt);
  const std::uint64_t body = patch.size() - kPatchHeaderSize;
  if (controlLen > body || diffLen > body - controlLen) return broken("补丁被截断");

  std::string_view rest = patch.substr(kPatchHeaderSize);
  SectionReader control(rest.substr(0, controlLen));
  SectionReader diff(rest.substr(controlLen, diffLen));
  SectionReader extra(rest.substr(controlLen + diffLen));

  const auto n = static_cast<std::size_t>(newLen);
  std::string out(n, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  std::size_t p = 0;
  std::int64_t q = 0;
  while (p < n) {
    std::array<char, kRecordSize> rec;
    if (!control.readExactly(rec.data(), rec.size())) return broken("补丁控制段坏了");
    const std::int64_t x = le64s(rec.data()), y = le64s(rec.data() + 8), z = le64s(rec.data() + 16);
    if (x < 0 || y < 0 || static_cast<std::uint64_t>(x) > n - p) return broken("补丁控制段坏了");

    const auto dx = static_cast<std::size_t>(x);
    if (!diff.readExactly(out.data() + p, dx)) return broken("补丁差值段坏了");
    addOld(bytes + p, dx, old, q);
    p += dx;
    if (!moveOldPos(q, x)) return broken("补丁控制段坏了");

    if (static_cast<std::uint64_t>(y) > n - p) return broken("补丁控制段坏了");
    const auto dy = static_cast<std::size_t>(y);
    if (!extra.readExactly(out.data() + p, dy)) return broken("补丁新增段坏了");
    p += dy;
    if (!moveOldPos(q, z)) return broken("补丁控制段坏了");
  }

  platform::Sha256 sha;
  sha.update(out);
  if (!sameDigest(sha.finish(), h + kNewDigestAt)) return broken("打完补丁校验不符");
  return out;
}

}  // namespace update
