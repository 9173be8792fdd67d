// Media downloads of the cloud desktop: the process-wide bandwidth limiter,
// the resumable and verified download of one file, and the choice and
// clean-up of the media cache. The loop that drives them lives in Desk.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "desk/api.h"
#include "desk/model.h"
#include "platform/http_client.h"

namespace desk {

inline constexpr std::uint64_t kDownloadRate = 4ull << 20;  // bytes per second, all downloads together
inline constexpr std::chrono::seconds kDownloadIdle{60};
inline constexpr std::chrono::seconds kDownloadConnect{30};
// With no announced size, no file may grow beyond this.
inline constexpr std::uint64_t kDownloadCeiling = 4ull << 30;
// Progress counts against the idle limit only in steps of this much, so a
// server trickling a byte at a time is still seen as stalled.
inline constexpr std::uint64_t kDownloadProgressStep = 64 * 1024;
// Unused media are removed only when untouched for this long.
inline constexpr std::chrono::hours kCacheKeep{24};

// Shares one byte rate among every download of the process, in the order in
// which blocks arrive. Time is counted in 64-bit nanoseconds; costs and the
// booked-up time saturate instead of overflowing.
class Limiter {
 public:
  // Sleeps for the duration unless the token is stopped first.
  using Sleep = std::function<void(std::stop_token, std::chrono::nanoseconds)>;

  // `bytesPerSecond` 0 means no limit. Without `sleep`, the thread sleeps.
  explicit Limiter(std::uint64_t bytesPerSecond, const base::Clock& clock = base::systemClock(), Sleep sleep = {});

  // Books `n` bytes and returns how long their sender must wait first (never
  // negative).
  std::chrono::nanoseconds reserve(std::uint64_t n);
  // Waits until `n` more bytes may pass, or until `stop`.
  void take(std::uint64_t n, std::stop_token stop);

  // n × 10^9 / rate nanoseconds, at most the largest duration.
  std::chrono::nanoseconds cost(std::uint64_t n) const;

 private:
  const std::uint64_t rate_;
  const base::Clock& clock_;
  Sleep sleep_;
  std::mutex mu_;  // guards next_ only; never held while sleeping
  base::SteadyTime next_{};
};

// The limiter of the process (kDownloadRate on the system clock).
Limiter& deskLimiter();

struct DownloadEnv {
  platform::HttpClient* http = nullptr;
  Limiter* limiter = nullptr;     // null: no limit
  std::stop_token stop;           // the module is stopping
  std::function<bool()> enabled;  // checked before each attempt and after each block; empty: always
  std::chrono::milliseconds idle = kDownloadIdle;
  std::string userAgent = kUserAgent;
};

struct DownloadError {
  bool stopped = false;  // ended because the module is stopping: not a failure to report
  std::string message;
};
using DownloadOutcome = std::expected<void, DownloadError>;

// Fetches `url` into `dest` through `dest`.part, resuming a part left by an
// earlier call, and moves it into place only when its SHA-256 matches
// `sha256` (any letter case; empty: not checked). `size` > 0 is the announced
// length: the transfer never writes beyond it; 0 or less means unknown.
DownloadOutcome download(const DownloadEnv& env, const std::string& url, const std::filesystem::path& dest,
                         std::string_view sha256, std::int64_t size);

// The SHA-256 of the file's content, 64 lower-case hex digits.
base::Result<std::string> sha256File(const std::filesystem::path& path);

// Moves `part` over `dest` when it exists and (unless `sha256` is empty) its
// digest equals `sha256` ignoring case.
bool finish(const std::filesystem::path& part, const std::filesystem::path& dest, std::string_view sha256);

// The wallpapers a download pass fetches, in configuration order: media (not
// "url" or "design") with a valid digest, each digest once, not yet cached.
std::vector<Wallpaper> selectDownloads(const Sync& sync, const std::filesystem::path& cacheDir);

// Removes cached media that `sync` no longer names and that are older than
// kCacheKeep, logging each. Only files named <64 hex digits>.<anything> are
// ever considered.
void cleanCache(const Sync& sync, const std::filesystem::path& cacheDir, std::chrono::system_clock::time_point now,
                const std::function<void(const std::string&)>& log);

}  // namespace desk
