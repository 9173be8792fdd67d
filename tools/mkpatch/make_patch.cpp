#include "make_patch.h"

#include <divsufsort.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/digest.h"
#include "update/patch.h"

namespace mkpatch {
namespace {

using Bytes = const unsigned char*;

// One section: a raw DEFLATE stream written into memory as its input comes.
class Section {
 public:
  Section() {
    ok_ = deflateInit2(&z_, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) == Z_OK;
    if (ok_) in_.reserve(kChunk);
  }
  ~Section() {
    if (ok_) deflateEnd(&z_);
  }
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

  bool ok() const { return ok_; }

  void add(const void* data, std::size_t n) {
    auto p = static_cast<const char*>(data);
    while (n > 0) {
      std::size_t take = std::min(n, kChunk - in_.size());
      in_.append(p, take);
      p += take;
      n -= take;
      if (in_.size() == kChunk) pump(Z_NO_FLUSH);
    }
  }

  // The whole compressed stream; nothing may be added afterwards.
  base::Result<std::string> finish() {
    pump(Z_FINISH);
    if (!ok_) return base::fail("压缩失败", base::ErrKind::Generic);
    out_.resize(used_);
    return std::move(out_);
  }

 private:
  static constexpr std::size_t kChunk = 1 << 20;

  void pump(int flush) {
    if (!ok_) return;
    z_.next_in = reinterpret_cast<Bytef*>(in_.data());
    z_.avail_in = static_cast<uInt>(in_.size());
    for (;;) {
      if (out_.size() - used_ < kChunk / 4) out_.resize(std::max<std::size_t>(out_.size() * 3 / 2, used_ + kChunk));
      z_.next_out = reinterpret_cast<Bytef*>(out_.data() + used_);
      z_.avail_out = static_cast<uInt>(out_.size() - used_);
      int rc = deflate(&z_, flush);
      used_ = out_.size() - z_.avail_out;
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        ok_ = false;
        return;
      }
      if (flush == Z_NO_FLUSH && z_.avail_in == 0) break;
    }
    in_.clear();
  }

  z_stream z_{};
  bool ok_ = false;
  std::string in_;
  std::string out_;
  std::size_t used_ = 0;
};

void putLe64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The control, diff and extra sections, fed one region at a time. A record
// that moves nothing (x = y = 0) only seeks, so its seek joins the record
// before it; records are held back one for that reason.
class Writer {
 public:
  bool ok() const { return control_.ok() && diff_.ok() && extra_.ok(); }

  // new[newAt, newAt + x) as differences from old[oldAt, ...), then
  // new[newAt + x, newAt + x + y) as it is, then seek z.
  void region(Bytes old, Bytes now, std::int64_t newAt, std::int64_t oldAt, std::int64_t x, std::int64_t y,
              std::int64_t z) {
    unsigned char buf[1 << 16];
    for (std::int64_t done = 0; done < x;) {
      std::int64_t n = std::min<std::int64_t>(x - done, sizeof buf);
      for (std::int64_t i = 0; i < n; ++i)
        buf[i] = static_cast<unsigned char>(now[newAt + done + i] - old[oldAt + done + i]);
      diff_.add(buf, static_cast<std::size_t>(n));
      done += n;
    }
    extra_.add(now + newAt + x, static_cast<std::size_t>(y));

    if (x == 0 && y == 0 && held_) {
      held_->z += z;
      return;
    }
    flushHeld();
    held_ = Record{x, y, z};
  }

  base::Result<Patch> finish() {
    flushHeld();
    Patch p;
    auto control = control_.finish();
    if (!control) return std::unexpected(control.error());
    auto diff = diff_.finish();
    if (!diff) return std::unexpected(diff.error());
    auto extra = extra_.finish();
    if (!extra) return std::unexpected(extra.error());
    p.control = std::move(*control);
    p.diff = std::move(*diff);
    p.extra = std::move(*extra);
    return p;
  }

 private:
  struct Record {
    std::int64_t x, y, z;
  };

  void flushHeld() {
    if (!held_) return;
    std::string rec;
    putLe64(rec, static_cast<std::uint64_t>(held_->x));
    putLe64(rec, static_cast<std::uint64_t>(held_->y));
    putLe64(rec, static_cast<std::uint64_t>(held_->z));
    control_.add(rec.data(), rec.size());
    held_.reset();
  }

  Section control_, diff_, extra_;
  std::optional<Record> held_;
};

// How many leading bytes a and b share, eight at a time.
std::int64_t matchLength(Bytes a, std::int64_t an, Bytes b, std::int64_t bn) {
  std::int64_t n = std::min(an, bn), i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t wa, wb;
    std::memcpy(&wa, a + i, 8);
    std::memcpy(&wb, b + i, 8);
    if (std::uint64_t d = wa ^ wb) return i + std::countr_zero(d) / 8;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

class Matcher {
 public:
  Matcher(Bytes old, std::int64_t oldSize, const saidx_t* sa) : old_(old), oldSize_(oldSize), sa_(sa) {
    // Where the suffixes starting with each pair of bytes lie in the sorted
    // order: counted from the file itself, plus the one-byte last suffix,
    // which sorts just before every pair that starts with its byte.
    if (oldSize_ < 2) return;
    for (std::int64_t i = 0; i + 1 < oldSize_; ++i) ++count_[pairAt(old_ + i)];
    const std::size_t lastFrom = std::size_t{old_[oldSize_ - 1]} << 8;
    std::uint32_t at = 0;
    for (std::size_t k = 0; k < kPairs; ++k) {
      if (k == lastFrom) ++at;
      start_[k] = at;
      at += count_[k];
    }
  }

  // The longest match of p[0, n) in the old file, by binary search over the
  // sorted suffixes (those sharing p's first two bytes, when there are any):
  // its length, and its position in `pos`.
  std::int64_t longest(Bytes p, std::int64_t n, std::int64_t& pos) const {
    if (oldSize_ == 0) {
      pos = 0;
      return 0;
    }
    std::int64_t lo = 0, hi = oldSize_ - 1;
    if (n >= 2 && oldSize_ >= 2) {
      if (std::size_t k = pairAt(p); count_[k] > 0) {
        lo = start_[k];
        hi = lo + count_[k] - 1;
      }
    }
    while (hi - lo >= 2) {
      std::int64_t mid = lo + (hi - lo) / 2;
      std::int64_t at = sa_[mid];
      if (std::memcmp(old_ + at, p, static_cast<std::size_t>(std::min(oldSize_ - at, n))) < 0) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    std::int64_t a = matchLength(old_ + sa_[lo], oldSize_ - sa_[lo], p, n);
    std::int64_t b = matchLength(old_ + sa_[hi], oldSize_ - sa_[hi], p, n);
    if (a > b) {
      pos = sa_[lo];
      return a;
    }
    pos = sa_[hi];
    return b;
  }

 private:
  static constexpr std::size_t kPairs = 1 << 16;
  static std::size_t pairAt(Bytes p) { return std::size_t{p[0]} << 8 | p[1]; }

  Bytes old_;
  std::int64_t oldSize_;
  const saidx_t* sa_;
  std::vector<std::uint32_t> count_ = std::vector<std::uint32_t>(kPairs);
  std::vector<std::uint32_t> start_ = std::vector<std::uint32_t>(kPairs);
};

void match(Bytes old, std::int64_t oldSize, Bytes now, std::int64_t newSize, const Matcher& m, Writer& w) {
  auto sameAt = [&](std::int64_t newAt, std::int64_t oldAt) {
    return oldAt >= 0 && oldAt < oldSize && old[oldAt] == now[newAt];
  };

  std::int64_t scan = 0, len = 0, pos = 0, lastScan = 0, lastPos = 0, lastOffset = 0;
  while (scan < newSize) {
    // Walk on until a match is found that is either the current alignment
    // continued exactly or clearly (more than 8 bytes) better than it.
    std::int64_t oldScore = 0;
    scan += len;
    std::int64_t scored = scan;
    for (; scan < newSize; ++scan) {
      len = m.longest(now + scan, newSize - scan, pos);
      for (; scored < scan + len; ++scored)
        if (sameAt(scored, scored + lastOffset)) ++oldScore;
      if ((len == oldScore && len != 0) || len > oldScore + 8) break;
      if (sameAt(scan, scan + lastOffset)) --oldScore;
    }
    if (len == oldScore && scan != newSize) continue;

    // Stretch the previous match forwards and this one backwards while more
    // than half of the bytes agree; the region between is stored as is.
    std::int64_t lenF = 0;
    for (std::int64_t i = 0, s = 0, best = 0; lastScan + i < scan && lastPos + i < oldSize;) {
      if (old[lastPos + i] == now[lastScan + i]) ++s;
      ++i;
      if (s * 2 - i > best * 2 - lenF) {
        best = s;
        lenF = i;
      }
    }
    std::int64_t lenB = 0;
    if (scan < newSize) {
      for (std::int64_t i = 1, s = 0, best = 0; scan >= lastScan + i && pos >= i; ++i) {
        if (old[pos - i] == now[scan - i]) ++s;
        if (s * 2 - i > best * 2 - lenB) {
          best = s;
          lenB = i;
        }
      }
    }
    // Where the two stretches overlap, split them where the most bytes agree.
    if (lastScan + lenF > scan - lenB) {
      std::int64_t overlap = (lastScan + lenF) - (scan - lenB);
      std::int64_t s = 0, best = 0, lenS = 0;
      for (std::int64_t i = 0; i < overlap; ++i) {
        if (now[lastScan + lenF - overlap + i] == old[lastPos + lenF - overlap + i]) ++s;
        if (now[scan - lenB + i] == old[pos - lenB + i]) --s;
        if (s > best) {
          best = s;
          lenS = i + 1;
        }
      }
      lenF += lenS - overlap;
      lenB -= lenS;
    }

    w.region(old, now, lastScan, lastPos, lenF, (scan - lenB) - (lastScan + lenF), (pos - lenB) - (lastPos + lenF));
    lastScan = scan - lenB;
    lastPos = pos - lenB;
    lastOffset = pos - scan;
  }
}

std::string header(std::string_view old, std::string_view now, const Patch& p) {
  std::string h(update::kPatchMagic);
  platform::Sha256 sha;
  for (auto file : {old, now}) {
    sha.update(file);
    auto d = sha.finish();
    h.append(reinterpret_cast<const char*>(d.data()), d.size());
  }
  putLe64(h, old.size());
  putLe64(h, now.size());
  putLe64(h, p.control.size());
  putLe64(h, p.diff.size());
  return h;
}

}  // namespace

base::Result<Patch> makePatch(std::string_view old, std::string_view now) {
  if (old.size() > kMaxOldSize) {
    return base::fail("老文件 " + std::to_string(old.size()) + " 字节，超过 2 GiB，做不了补丁",
                      base::ErrKind::TooLarge);
  }
  auto oldBytes = reinterpret_cast<Bytes>(old.data());
  auto newBytes = reinterpret_cast<Bytes>(now.data());
  const auto oldSize = static_cast<std::int64_t>(old.size());

  std::unique_ptr<saidx_t[]> sa;
  if (oldSize > 0) {
    sa = std::make_unique_for_overwrite<saidx_t[]>(old.size());
    if (divsufsort(oldBytes, sa.get(), static_cast<saidx_t>(oldSize)) != 0) {
      return base::fail("后缀数组建不起来", base::ErrKind::Generic);
    }
  }

  Writer w;
  if (!w.ok()) return base::fail("压缩器初始化失败", base::ErrKind::Generic);
  match(oldBytes, oldSize, newBytes, static_cast<std::int64_t>(now.size()), Matcher(oldBytes, oldSize, sa.get()), w);
  sa.reset();

  auto p = w.finish();
  if (!p) return p;
  p->header = header(old, now, *p);
  return p;
}

}  // namespace mkpatch
