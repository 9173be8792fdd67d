// File helpers: UTF-8 paths, whole-file replace, capped reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

namespace fs = std::filesystem;

// A path from UTF-8 text. Never build fs::path from a narrow string directly:
// on Windows that would use the ANSI code page.
fs::path u8path(std::string_view utf8);
// The UTF-8 text of a path.
std::string u8str(const fs::path& p);

// Writes `data` under a unique temporary name beside `target`, flushes it to
// disk, sets `perms` and renames it over `target`. Readers see the old or the
// new content, never a torn file. On failure the temporary file is removed
// and the target is untouched.
Status writeFileAtomic(const fs::path& target, std::string_view data, fs::perms perms = fs::perms(0644));

// Reads the whole file; fails with kind TooLarge when it is longer than `cap`.
Result<std::string> readFileCapped(const fs::path& p, std::uint64_t cap);

// Creates `dir` and its parents with the given permission bits (applied to the
// directories this call creates).
Status createDirs(const fs::path& dir, fs::perms perms = fs::perms(0755));

// A name chosen by someone else (the cloud, a LAN client, an archive) is safe to
// join onto a folder: not empty, no separators, not "." or "..", no drive
// letter, no device name, no trailing dot or blank, no control characters.
bool isSafeSingleName(std::string_view name);

}  // namespace base
