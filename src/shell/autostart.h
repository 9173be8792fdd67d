// Start at logon, with the user's opt-out.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"

namespace shell {

inline constexpr const char* kAutostartName = "Kelvo智能控制-吧台端";
inline constexpr const char* kOptOutMarker = "autostart-off";

// The quoted full path of this program (links resolved); nullopt when the
// path cannot be determined.
std::optional<std::string> autostartCmd();

// True when the stored entry, trimmed, equals `cmd` ignoring letter case.
bool autostartMatches(const std::optional<std::string>& stored, const std::string& cmd);

bool autostartEnabled();
base::Status enableAutostart();
void disableAutostart();
bool userOptedOut();
// Registers (or re-registers after a move) unless the user opted out.
void ensureAutostart();

}  // namespace shell
