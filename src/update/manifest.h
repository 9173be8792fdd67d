// The cloud's update manifest, version comparison and the verified download
// of a whole package.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/http_client.h"

namespace update {

inline constexpr std::uint64_t kMaxManifest = 1ull << 20;
inline constexpr std::uint64_t kMaxPackage = 64ull << 20;
inline constexpr std::chrono::seconds kManifestTimeout{20};
inline constexpr std::chrono::minutes kPackageTimeout{10};

// One program of the manifest.
struct Entry {
  std::string version;
  std::string sha256;     // hex, letter case ignored; empty: the entry is ignored
  std::int64_t size = 0;  // 0 or less: unknown
  std::string url;        // a path below the cloud base

  // Worth acting on: a digest of exactly 64 hex digits (blanks around it
  // aside; it becomes part of file names), and a path on the cloud's own
  // origin ("/…", never "//host…", which would leave it).
  bool usable() const;
  // Why the entry is not usable; empty when it is.
  std::string fault() const;
};

using Manifest = std::map<std::string, Entry, std::less<>>;

// A SHA-256 as hex: exactly 64 hexadecimal digits, either case.
bool isSha256Hex(std::string_view text);

// The entry `name` when the manifest has one that is usable. A present but
// unusable entry is logged once per distinct fault.
const Entry* usableEntry(const Manifest& m, std::string_view name);

// Decodes a manifest body: an object of entries. Members that are not objects
// and fields of the wrong type are skipped; a body that is not a JSON object
// fails.
base::Result<Manifest> parseManifest(std::string_view body);

// GET base + "/download/manifest.json" (20 s, 1 MiB).
base::Result<Manifest> fetchManifest(platform::HttpClient& http, std::string_view base, std::stop_token stop = {});

// Whether `candidate` is a higher dotted version than `current`. Parts that
// are not numbers count as 0, missing parts too.
bool newerVersion(std::string_view current, std::string_view candidate);

// GET `url` (10 min, 64 MiB) and check the size (when known) and the SHA-256.
base::Result<std::string> downloadVerified(platform::HttpClient& http, const std::string& url, std::string_view sha256,
                                           std::int64_t size, std::stop_token stop = {});

// Size and digest checks shared by every way of obtaining a package.
base::Status checkSize(std::int64_t expected, std::uint64_t actual);
base::Status checkDigest(std::string_view expected, std::string_view bytes);

}  // namespace update
