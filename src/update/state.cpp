#include "update/state.h"

#include <system_error>

#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/sys.h"
#include "update/manifest.h"
#include "update/patch_fetch.h"

namespace update {

fs::path pkgCacheDir() {
  fs::path root = platform::knownDir(platform::Known::UserCache);
  if (root.empty()) root = platform::knownDir(platform::Known::Temp);
  fs::path dir = root / "kelvo" / "update";
  (void)platform::createDirs(dir, fs::perms(0755));
  return dir;
}

fs::path pkgCachePath(const fs::path& dir, std::string_view sha256) {
  return dir / base::u8path("pkg-" + base::toLowerAscii(base::trimView(sha256)) + ".exe");
}

fs::path updateStatePath() {
  return pkgCacheDir() / kStateFile;
}

std::string blockKey(std::string_view flavour, std::string_view sha256) {
  return std::string(flavour) + ":" + base::toLowerAscii(base::trimView(sha256));
}

std::string encodeBlock(const BlockRecord& r) {
  base::ordered_json j;
  j["key"] = r.key;
  j["until"] = r.until ? base::rfc3339Local(*r.until) : std::string("0001-01-01T00:00:00Z");
  j["error"] = r.error;
  return base::dumpJson(j);
}

std::optional<BlockRecord> decodeBlock(std::string_view text) {
  auto j = base::parseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  BlockRecord r;
  std::string until;
  base::take(*j, "key", r.key);
  r.key = base::trim(r.key);
  base::take(*j, "error", r.error);
  if (base::take(*j, "until", until)) {
    r.until = base::parseRfc3339(until);
    if (!r.until) return std::nullopt;
  }
  return r;
}

BlockStore::BlockStore(fs::path file, const base::Clock& clock) : file_(std::move(file)), clock_(clock) {}

void BlockStore::loadOnce() {
  if (loaded_) return;
  loaded_ = true;
  auto text = platform::readFileCapped(file_, 64 * 1024);
  if (!text) return;
  if (auto r = decodeBlock(*text)) rec_ = std::move(*r);
}

void BlockStore::save() {
  std::error_code ec;
  if (rec_.until && *rec_.until > clock_.wallNow()) {
    // Written beside the file and renamed over it: a reader sees the old or
    // the new record, never half of one.
    if (auto w = platform::writeFileAtomic(file_, encodeBlock(rec_), fs::perms(0600)); !w)
      base::diagf("保存升级状态失败：{}", w.error().message);
  } else {
    fs::remove(file_, ec);
  }
}

bool BlockStore::blockedFor(std::string_view key) {
  std::lock_guard lk(mu_);
  loadOnce();
  if (rec_.until && *rec_.until > clock_.wallNow()) {
    std::string_view k = base::trimView(key);
    if (!k.empty() && !rec_.key.empty() && !base::iequalsAscii(k, rec_.key)) return false;
    return true;
  }
  if (rec_.until || !rec_.key.empty() || !rec_.error.empty()) {
    rec_ = {};
    save();
  }
  return false;
}

void BlockStore::block(std::string_view key, std::string_view error, std::chrono::nanoseconds duration) {
  std::lock_guard lk(mu_);
  loadOnce();
  if (duration > std::chrono::nanoseconds::zero()) {
    rec_.until = clock_.wallNow() + std::chrono::duration_cast<base::WallTime::duration>(duration);
    rec_.key = base::trim(key);
    rec_.error = std::string(error);
  } else {
    rec_ = {};
  }
  save();
}

BlockRecord BlockStore::current() {
  std::lock_guard lk(mu_);
  loadOnce();
  return rec_;
}

std::optional<std::string> cachedPackageIn(const fs::path& dir, std::string_view sha256, std::int64_t size) {
  // The digest names the file: anything but hex could name one elsewhere.
  if (!isSha256Hex(base::trimView(sha256))) return std::nullopt;
  const fs::path file = pkgCachePath(dir, sha256);
  auto bytes = platform::readFileCapped(file, kMaxCachedPackage);
  std::error_code ec;
  if (!bytes) {
    // Longer than any package may be: as damaged as a short one.
    if (bytes.error().kind == base::ErrKind::TooLarge) fs::remove(file, ec);
    return std::nullopt;
  }
  bool sizeOk = size < 1 || static_cast<std::uint64_t>(size) == bytes->size();
  if (!sizeOk || !base::iequalsAscii(platform::sha256Hex(*bytes), base::trimView(sha256))) {
    base::diag("缓存的升级包已损坏，删掉重新下载");
    fs::remove(file, ec);
    return std::nullopt;
  }
  return std::move(*bytes);
}

void savePackageIn(const fs::path& dir, std::string_view sha256, std::string_view bytes) {
  if (!isSha256Hex(base::trimView(sha256))) return;
  const fs::path file = pkgCachePath(dir, sha256);
  // Flushed and renamed into place: a cached package is whole or absent.
  if (auto w = platform::writeFileAtomic(file, bytes, fs::perms(0644)); !w) {
    // Costs only a download at a later try.
    base::diagf("升级包没能存进缓存：{}", w.error().message);
    return;
  }
  std::error_code ec;
  const std::string keep = base::u8str(file.filename());
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = base::u8str(it->path().filename());
    if (name.starts_with("pkg-") && name != keep) {
      std::error_code rec;
      fs::remove(it->path(), rec);
    }
  }
}

base::Result<std::string> obtainPackage(platform::HttpClient& http, const fs::path& cacheDir, const std::string& url,
                                        std::string_view sha256, std::int64_t size, std::string_view old,
                                        std::stop_token stop) {
  if (auto cached = cachedPackageIn(cacheDir, sha256, size)) return std::move(*cached);
  auto bytes = downloadWithPatch(http, url, sha256, size, old, stop);
  if (!bytes) return bytes;
  savePackageIn(cacheDir, sha256, *bytes);
  return bytes;
}

base::Status preflightWritableAt(const fs::path& program) {
  fs::path probe = program;
  probe += ".new";
  if (auto s = platform::probeWritable(probe, fs::perms(0644)); !s)
    return base::fail("程序所在位置没有写权限：" + s.error().message, base::ErrKind::Io, 0, s.error().sys);
  return base::ok();
}

}  // namespace update
