#include "desk/download.h"

#include <atomic>
#include <condition_variable>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/strings.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/sys.h"

namespace desk {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- the limiter ------------------------------------------------------------

namespace {

constexpr std::int64_t kMaxNs = std::numeric_limits<std::int64_t>::max();

// `t` + `d`, stopping at the latest representable time.
base::SteadyTime addSaturated(base::SteadyTime t, std::chrono::nanoseconds d) {
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (d.count() > kMaxNs - since) return base::SteadyTime::max();
  return t + std::chrono::duration_cast<base::SteadyTime::duration>(d);
}

void sleepUntilStopped(std::stop_token stop, std::chrono::nanoseconds d) {
  auto now = base::SteadyClock::now();
  base::sleepUntil(stop, addSaturated(now, d));
}

}  // namespace

Limiter::Limiter(std::uint64_t bytesPerSecond, const base::Clock& clock, Sleep sleep)
    : rate_(bytesPerSecond), clock_(clock), sleep_(sleep ? std::move(sleep) : Sleep(sleepUntilStopped)) {}

std::chrono::nanoseconds Limiter::cost(std::uint64_t n) const {
  if (rate_ == 0) return 0ns;
  unsigned __int128 ns = static_cast<unsigned __int128>(n) * 1'000'000'000u / rate_;
  if (ns > static_cast<unsigned __int128>(kMaxNs)) return std::chrono::nanoseconds(kMaxNs);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

std::chrono::nanoseconds Limiter::reserve(std::uint64_t n) {
  auto c = cost(n);
  std::lock_guard lk(mu_);
  auto now = clock_.now();
  if (next_ < now) next_ = now;
  auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next_ - now);
  next_ = addSaturated(next_, c);
  return wait;
}

void Limiter::take(std::uint64_t n, std::stop_token stop) {
  auto wait = reserve(n);
  if (wait > 0ns && !stop.stop_requested()) sleep_(stop, wait);
}

Limiter& deskLimiter() {
  static Limiter limiter(kDownloadRate);
  return limiter;
}

// ---- files ------------------------------------------------------------------

base::Result<std::string> sha256File(const fs::path& path) {
  auto f = platform::openForRead(path);
  if (!f) return std::unexpected(f.error());
  platform::Sha256 h;
  std::vector<char> buf(64 * 1024);
  while (true) {
    auto n = (*f)->read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    h.update(std::string_view(buf.data(), *n));
  }
  auto digest = h.finish();
  return base::hexLower(std::span<const std::uint8_t>(digest));
}

bool finish(const fs::path& part, const fs::path& dest, std::string_view sha256) {
  std::error_code ec;
  if (!fs::is_regular_file(part, ec)) return false;
  if (!sha256.empty()) {
    auto got = sha256File(part);
    if (!got || !base::iequalsAscii(*got, sha256)) return false;
  }
  return platform::replaceFile(part, dest).has_value();
}

// ---- one download -----------------------------------------------------------

namespace {

// Cancels an attempt through its stop source when it has not made
// kDownloadProgressStep bytes of progress for `idle`. Also bounds the wait
// for the reply's head, which counts as no progress.
class Watchdog {
 public:
  Watchdog(std::stop_source& src, std::chrono::milliseconds idle)
      : src_(src), idle_(idle), deadline_(base::SteadyClock::now() + idle) {
    if (idle_ > 0ms) thread_ = std::thread([this] { run(); });
  }
  ~Watchdog() { stop(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void progress(std::uint64_t bytes) {
    std::lock_guard lk(mu_);
    pending_ += bytes;
    if (pending_ < kDownloadProgressStep) return;
    pending_ = 0;
    deadline_ = base::SteadyClock::now() + idle_;
  }

  void stop() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  bool fired() const {
    std::lock_guard lk(mu_);
    return fired_;
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    while (!done_) {
      if (base::SteadyClock::now() >= deadline_) {
        fired_ = true;
        lk.unlock();  // the transfer's stop callbacks take locks of their own
        src_.request_stop();
        return;
      }
      cv_.wait_until(lk, deadline_);
    }
  }

  std::stop_source& src_;
  const std::chrono::milliseconds idle_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  base::SteadyTime deadline_;
  std::uint64_t pending_ = 0;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

struct Retry {};  // the part was wrong: start over within the same call
using Attempt = std::variant<DownloadOutcome, Retry>;

DownloadOutcome failed(std::string message) {
  return std::unexpected(DownloadError{false, std::move(message)});
}
DownloadOutcome stopped() {
  return std::unexpected(DownloadError{true, "已取消"});
}

bool isEnabled(const DownloadEnv& env) {
  return !env.enabled || env.enabled();
}

std::string stallText(std::chrono::milliseconds idle) {
  return fmt::format("下载停滞：{} 秒没有进展", (idle.count() + 999) / 1000);
}

Attempt attempt(const DownloadEnv& env, const std::string& url, const fs::path& part, const fs::path& dest,
                std::string_view sha256, std::int64_t size, std::uint64_t offset) {
  if (env.stop.stop_requested()) return stopped();
  if (!isEnabled(env)) return failed("云桌面已关闭");

  std::stop_source cancel;
  std::stop_callback onStop(env.stop, [&] { cancel.request_stop(); });

  platform::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers.push_back({"User-Agent", env.userAgent});
  req.connectTimeout = kDownloadConnect;
  req.proxy = platform::Proxy::None;
  // Mirrors move files about; the size cap holds across every hop.
  req.followRedirects = true;
  req.maxBody = size > 0 ? static_cast<std::uint64_t>(size) : kDownloadCeiling;
  req.stop = cancel.get_token();

  Watchdog watchdog(cancel, env.idle);
  std::atomic<bool> disabled = false;
  // Bytes on disk after the previous block. A reply that restarts the file
  // reports less than that; its first block is then counted from zero (at
  // worst one block too little when the old part was shorter than it).
  std::uint64_t last = offset;
  auto progress = [&](std::uint64_t have, std::optional<std::uint64_t>) {
    std::uint64_t block = have >= last ? have - last : have;
    last = have;
    watchdog.progress(block);
    if (disabled) return;
    if (!isEnabled(env)) {
      disabled = true;
      cancel.request_stop();
      return;
    }
    if (env.limiter) env.limiter->take(block, cancel.get_token());
  };

  // Resume is decided by the client from the part's size, which is `offset`.
  auto r = env.http->download(req, part, true, progress);
  watchdog.stop();

  if (!r) {
    if (env.stop.stop_requested()) return stopped();
    if (disabled) return failed("云桌面已关闭");
    if (watchdog.fired()) return failed(stallText(env.idle));
    const auto& e = r.error();
    if (e.kind == base::ErrKind::Status) return failed(readError(e.status, {}).text());
    if (e.kind == base::ErrKind::TooLarge && size > 0) return failed(fmt::format("文件超过声明的大小 {} 字节", size));
    return failed(e.message);
  }
  if (disabled) return failed("云桌面已关闭");

  if (r->status == 416) {
    // Nothing after the part: it may be the whole file already.
    if (finish(part, dest, sha256)) return DownloadOutcome{};
    std::error_code ec;
    fs::remove(part, ec);
    return Retry{};
  }
  if (size > 0 && r->size < static_cast<std::uint64_t>(size))
    return failed(fmt::format("下载不完整 {}/{}", r->size, size));  // the part stays for a resume
  if (!finish(part, dest, sha256)) {
    std::error_code ec;
    fs::remove(part, ec);
    return failed("sha256 校验失败：" + url);
  }
  return DownloadOutcome{};
}

}  // namespace

DownloadOutcome download(const DownloadEnv& env, const std::string& url, const fs::path& dest, std::string_view sha256,
                         std::int64_t size) {
  if (!env.http) return failed("下载失败：" + url);
  if (dest.has_parent_path())
    if (auto made = platform::createDirs(dest.parent_path(), fs::perms(0755)); !made)
      return failed(made.error().message);
  fs::path part = dest;
  part += base::u8path(".part");

  std::error_code ec;
  std::uint64_t offset = 0;
  if (fs::is_regular_file(part, ec)) {
    auto n = fs::file_size(part, ec);
    if (!ec) offset = n;
  }
  if (size > 0 && offset > static_cast<std::uint64_t>(size)) {
    // Longer than the whole file: nothing in it can be trusted.
    fs::remove(part, ec);
    offset = 0;
  }

  for (int i = 0; i < 2; ++i) {
    auto a = attempt(env, url, part, dest, sha256, size, offset);
    if (auto* done = std::get_if<DownloadOutcome>(&a)) return std::move(*done);
    offset = 0;
  }
  return failed("下载失败：" + url);
}

// ---- the cache --------------------------------------------------------------

namespace {

bool isMedia(const Wallpaper& w) {
  return w.type != "url" && w.type != "design" && isHex64(w.sha256);
}

}  // namespace

std::vector<Wallpaper> selectDownloads(const Sync& sync, const fs::path& cacheDir) {
  std::vector<Wallpaper> out;
  std::unordered_set<std::string> seen;
  for (const auto& w : sync.wallpapers) {
    if (!isMedia(w)) continue;
    if (!seen.insert(base::toLowerAscii(w.sha256)).second) continue;
    std::error_code ec;
    if (fs::exists(wallpaperPath(cacheDir, w), ec)) continue;
    out.push_back(w);
  }
  return out;
}

void cleanCache(const Sync& sync, const fs::path& cacheDir, std::chrono::system_clock::time_point now,
                const std::function<void(const std::string&)>& log) {
  std::unordered_set<std::string> keep;
  for (const auto& w : sync.wallpapers)
    if (isMedia(w)) keep.insert(base::toLowerAscii(w.sha256));

  std::error_code ec;
  fs::directory_iterator it(cacheDir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    std::error_code sec;
    // Folders, and links to folders, are never entered or removed; removing a
    // link to a file removes the link only.
    if (entry.is_directory(sec)) continue;
    std::string name = base::u8str(entry.path().filename());
    std::string lower = base::toLowerAscii(name);
    auto dot = lower.find('.');
    if (dot == std::string::npos || dot == 0) continue;
    std::string digest = lower.substr(0, dot);
    if (!isHex64(digest) || keep.contains(digest)) continue;
    auto mtime = fs::last_write_time(entry.path(), sec);
    if (sec) continue;
    if (now - std::chrono::file_clock::to_sys(mtime) <= kCacheKeep) continue;
    if (fs::remove(entry.path(), sec)) {
      if (log) log("清理不再使用的壁纸缓存：" + name);
    } else if (sec && log) {
      log(fmt::format("清理壁纸缓存 {} 失败：{}", name, base::sanitizeUtf8(sec.message())));
    }
  }
}

}  // namespace desk
