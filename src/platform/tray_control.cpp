#include "platform/tray_control.h"

#include <charconv>

#include "base/json.h"

namespace platform {

TrayControlReply trayControlReply(std::string_view line, std::span<const TrayItem> items, std::string_view tooltip,
                                  std::size_t iconBytes) {
  if (line == "items") {
    base::ordered_json arr = base::ordered_json::array();
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto& it = items[i];
      arr.push_back({{"id", i},
                     {"title", it.title},
                     {"tip", it.tip},
                     {"separator", it.separator},
                     {"check", it.check},
                     {"checked", it.checked}});
    }
    return {base::dumpJson(arr) + "\n", std::nullopt};
  }
  if (line == "tooltip") return {std::string(tooltip) + "\n", std::nullopt};
  if (line == "icon") return {std::to_string(iconBytes) + "\n", std::nullopt};
  if (line.starts_with("click ")) {
    int id = -1;
    auto s = line.substr(6);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
    if (ec != std::errc() || p != s.data() + s.size() || id < 0 || static_cast<std::size_t>(id) >= items.size() ||
        items[static_cast<std::size_t>(id)].separator)
      return {"error\n", std::nullopt};
    return {"ok\n", id};
  }
  return {"error\n", std::nullopt};
}

}  // namespace platform
