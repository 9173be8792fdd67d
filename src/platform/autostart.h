// The per-user "start at logon" entry: the Run value on Windows, an XDG
// autostart file on Linux. `name` is the entry's display name; `command` is the
// full command line as one text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

std::optional<std::string> autostartGet(std::string_view name);
base::Status autostartSet(std::string_view name, std::string_view command);
void autostartRemove(std::string_view name);

}  // namespace platform
