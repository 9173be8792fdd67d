// Durable file helpers over the backend's file calls: whole-file replace,
// capped reads, folders with permission bits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/paths.h"
#include "base/result.h"

namespace platform {

namespace fs = std::filesystem;

// Writes `data` under a unique temporary name beside `target`, flushes it to
// disk, sets `perms` and renames it over `target`. Readers see the old or the
// new content, never a torn file. On failure the temporary file is removed
// and the target is untouched.
base::Status writeFileAtomic(const fs::path& target, std::string_view data, fs::perms perms = fs::perms(0644));

// As writeFileAtomic, but only when `target` does not exist yet: false when
// it did (left as it was), even when it appeared while this one was written.
base::Result<bool> writeFileNew(const fs::path& target, std::string_view data, fs::perms perms = fs::perms(0644));

// Reads the whole file; fails with kind TooLarge when it is longer than `cap`.
base::Result<std::string> readFileCapped(const fs::path& p, std::uint64_t cap);

// Creates `dir` and its parents with the given permission bits (applied to the
// directories this call creates).
base::Status createDirs(const fs::path& dir, fs::perms perms = fs::perms(0755));

}  // namespace platform
