// Start at logon, with the user's opt-out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/identity.h"
#include "base/result.h"

namespace shell {

inline constexpr const char* kOptOutMarker = "autostart-off";

// The quoted full path of this program (links resolved); nullopt when the
// path cannot be determined.
std::optional<std::string> autostartCmd();

// True when the stored entry, trimmed, equals `cmd` ignoring letter case.
bool autostartMatches(const std::optional<std::string>& stored, const std::string& cmd);

// The opt-out marker lives in the data directory `dataDir`.
bool autostartEnabled();
base::Status enableAutostart(const std::filesystem::path& dataDir);
void disableAutostart(const std::filesystem::path& dataDir);
bool userOptedOut(const std::filesystem::path& dataDir);
// Registers (or re-registers after a move) unless the user opted out.
void ensureAutostart(const std::filesystem::path& dataDir);

}  // namespace shell
