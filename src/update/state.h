// What the self-update keeps across restarts, in a per-user cache folder
// outside the data directory: the block record (do not try this update again
// before a given time) and one downloaded package.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "platform/http_client.h"

namespace update {

namespace fs = std::filesystem;

inline constexpr const char* kStateFile = "counter-update-state.json";
// No package is longer than a download may be.
inline constexpr std::uint64_t kMaxCachedPackage = 64ull << 20;

// <user cache folder>/kelvo/update (the temp folder instead when there is no
// cache folder), created on every call.
fs::path pkgCacheDir();
fs::path pkgCachePath(const fs::path& dir, std::string_view sha256);
fs::path updateStatePath();

// The block key of an agent package: flavour + ":" + lower-case SHA-256.
std::string blockKey(std::string_view flavour, std::string_view sha256);

struct BlockRecord {
  std::string key;  // empty: every version
  std::optional<base::WallTime> until;
  std::string error;
};

// The encoded record ("key", "until", "error" in this order) and back.
std::string encodeBlock(const BlockRecord& r);
std::optional<BlockRecord> decodeBlock(std::string_view text);

// The block record behind its lock, loaded from its file at first use (once,
// whether or not that worked) and saved or deleted on every change.
class BlockStore {
 public:
  explicit BlockStore(fs::path file, const base::Clock& clock = base::systemClock());

  bool blockedFor(std::string_view key);
  // A positive duration sets a block; otherwise any block is cleared.
  void block(std::string_view key, std::string_view error, std::chrono::nanoseconds duration);
  BlockRecord current();

 private:
  void loadOnce();
  void save();

  std::mutex mu_;
  fs::path file_;
  const base::Clock& clock_;
  bool loaded_ = false;
  BlockRecord rec_;
};

// The cached package for this digest, when present and intact; a damaged one
// is deleted.
std::optional<std::string> cachedPackageIn(const fs::path& dir, std::string_view sha256, std::int64_t size);
// Keeps `bytes` as the one cached package; failures only cost a download later.
void savePackageIn(const fs::path& dir, std::string_view sha256, std::string_view bytes);

// Cache first, then patch or whole download (patch base `old`), then saved.
base::Result<std::string> obtainPackage(platform::HttpClient& http, const fs::path& cacheDir, const std::string& url,
                                        std::string_view sha256, std::int64_t size, std::string_view old,
                                        std::stop_token stop = {});

// Whether a new program can be put beside `program`: creates program + ".new"
// (without truncating one that exists) and deletes it again.
base::Status preflightWritableAt(const fs::path& program);

}  // namespace update
