// UI facilities for builds without GTK: no icon, no dialogs.
#include <cstdio>

#include "base/log.h"
#include "platform/linux/tray_socket_linux.h"
#include "platform/ui.h"

namespace platform {

std::unique_ptr<Tray> makeTray(TrayKind kind) {
  if (kind == TrayKind::Desktop) base::diag("本版本没有托盘图标支持，改为无图标运行");
  return std::make_unique<linux_detail::SocketTray>();
}

void messageBox(std::string_view title, std::string_view text, Icon) { base::diagf("[{}] {}", title, text); }

bool askYesNo(std::string_view title, std::string_view text) {
  base::diagf("[{}] {}（无法显示对话框，按“否”处理）", title, text);
  return false;
}

int systemDpi() { return 96; }

}  // namespace platform
