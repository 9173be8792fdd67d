// Paths as UTF-8 text, and names that someone else chose.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace base {

namespace fs = std::filesystem;

// A path from UTF-8 text. Never build fs::path from a narrow string directly:
// on Windows that would use the ANSI code page.
fs::path u8path(std::string_view utf8);
// The UTF-8 text of a path.
std::string u8str(const fs::path& p);

// A name chosen by someone else (the cloud, a LAN client, an archive) is safe to
// join onto a folder: not empty, no separators, not "." or "..", no drive
// letter, no device name, no trailing dot or blank, no control characters.
bool isSafeSingleName(std::string_view name);

}  // namespace base
