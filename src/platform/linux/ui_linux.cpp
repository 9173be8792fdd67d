// Dialogs, DPI and the tray factory. Where a desktop exists they come from the
// GTK module; without one (or without the module) the tray is the socket
// tray and dialogs become diagnostic lines.
#include <dlfcn.h>

#include <mutex>

#include "base/log.h"
#include "base/paths.h"
#include "platform/linux/tray_socket_linux.h"
#include "platform/sys.h"
#include "platform/ui.h"
#ifdef HV_GUI
#include "platform/linux/gui/gtk_module.h"
#endif

namespace platform {

namespace {

#ifdef HV_GUI
bool haveDisplay() {
  auto display = env("DISPLAY");
  auto wayland = env("WAYLAND_DISPLAY");
  return (display && !display->empty()) || (wayland && !wayland->empty());
}

// The GTK module, only where there is a display to use it on.
const linux_detail::GtkModule* desktop() {
  if (!haveDisplay()) return nullptr;
  const auto* m = linux_detail::gtkModule();
  return m && m->available() ? m : nullptr;
}
#endif

void logBox(std::string_view title, std::string_view text) {
  base::diagf("[{}] {}", title, text);
}

}  // namespace

#ifdef HV_GUI
namespace linux_detail {

const GtkModule* gtkModule(std::string* why) {
  static const GtkModule* module = nullptr;
  static std::string error;
  static std::once_flag once;
  std::call_once(once, [] {
    auto exe = exePathResolved();
    if (exe.empty()) {
      error = "找不到程序自身的位置";
      return;
    }
    auto path = exe.parent_path() / base::u8path(names().program + "-gtk.so");
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!h) {
      const char* e = ::dlerror();
      error = e ? e : base::u8str(path);
      return;
    }
    auto entry = reinterpret_cast<const GtkModule* (*)()>(::dlsym(h, "hv_gtk_module"));
    if (entry) module = entry();
    if (!module) error = "图形界面模块不完整：" + base::u8str(path);
  });
  if (!module && why) *why = error;
  return module;
}

}  // namespace linux_detail
#endif

std::unique_ptr<Tray> makeTray(TrayKind kind) {
  if (kind == TrayKind::Desktop) {
#ifdef HV_GUI
    if (!haveDisplay()) {
      base::diag("没有图形界面（DISPLAY 未设置），不显示托盘图标");
    } else if (std::string why; !linux_detail::gtkModule(&why)) {
      base::diagf("图形界面模块无法加载（{}），不显示托盘图标", why);
    } else if (Tray* t = linux_detail::gtkModule()->makeTray()) {
      return std::unique_ptr<Tray>(t);
    }
#else
    base::diag("本版本没有托盘图标支持，改为无图标运行");
#endif
  }
  return std::make_unique<linux_detail::SocketTray>();
}

void messageBox(std::string_view title, std::string_view text, Icon icon) {
#ifdef HV_GUI
  if (const auto* m = desktop()) {
    m->messageBox(std::string(title).c_str(), std::string(text).c_str(), icon == Icon::Error);
    return;
  }
#endif
  (void)icon;
  logBox(title, text);
}

bool askYesNo(std::string_view title, std::string_view text) {
#ifdef HV_GUI
  if (const auto* m = desktop()) return m->askYesNo(std::string(title).c_str(), std::string(text).c_str());
#endif
  logBox(title, text);
  base::diag("无法显示对话框，按“否”处理");
  return false;
}

int systemDpi() {
#ifdef HV_GUI
  if (const auto* m = desktop()) return m->systemDpi();
#endif
  return 96;
}

}  // namespace platform
