// The line protocol of the headless tray's control channel (a local socket on
// Linux, a named pipe on Windows): "items" (the menu as JSON), "tooltip",
// "icon" (the icon's byte count), "click <id>". One request line, one reply
// line. Both backends answer through this one function.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/ui.h"

namespace platform {

struct TrayControlReply {
  std::string text;          // the reply line, with its line feed
  std::optional<int> click;  // a valid "click <id>": the caller reports it (outside its lock)
};

TrayControlReply trayControlReply(std::string_view line, std::span<const TrayItem> items, std::string_view tooltip,
                                  std::size_t iconBytes);

}  // namespace platform
