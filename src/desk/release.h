// Client release packages on disk: unpacking a package into a release folder
// with its manifest, reading a manifest back, and pruning old releases.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desk/model.h"

namespace desk {

// The unpacked content of one package may total at most this much.
inline constexpr std::uint64_t kReleaseLimit = 1ull << 30;

struct ReleaseError {
  // The package itself is unusable: delete it so that it is fetched again.
  bool badZip = false;
  std::string message;
};
using ReleaseOutcome = std::expected<Manifest, ReleaseError>;

// Unpacks `zip` into `dir` through the staging folder `dir`.tmp, writes the
// manifest of every file last and swaps the folder into place. A package
// whose files lie in one top folder holding the client program is flattened.
ReleaseOutcome extractRelease(const std::filesystem::path& zip, const std::filesystem::path& dir,
                              std::string_view version);

// The manifest of an unpacked release, read leniently; nullopt when it cannot
// be read or names no version.
std::optional<Manifest> readManifest(const std::filesystem::path& file);

// Keeps `current` and the newest other release in `releasesDir` and removes
// every other one together with its package in `zipsDir`. Failures go to
// `log`.
void pruneReleases(const std::filesystem::path& releasesDir, const std::filesystem::path& zipsDir,
                   std::string_view current, const std::function<void(const std::string&)>& log);

}  // namespace desk
