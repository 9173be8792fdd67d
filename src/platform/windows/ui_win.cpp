// Windows backend: tray, message boxes, DPI, console window. (Placeholder.)
#include "platform/ui.h"
#include "platform/webview.h"

namespace platform {

std::unique_ptr<Tray> makeTray(TrayKind) { return nullptr; }
void messageBox(std::string_view, std::string_view, Icon) {}
bool askYesNo(std::string_view, std::string_view) { return false; }
int systemDpi() { return 96; }

base::Result<std::unique_ptr<WebView>> createWebView(const WebViewOptions&) {
  return base::fail("Windows 后端尚未实现", base::ErrKind::Unavailable);
}
std::string_view webviewProfileDirName() { return "EBWebView"; }
bool browserRuntimeInstalled() { return false; }
base::Result<std::span<const std::uint8_t>> browserRuntimeInstaller() {
  return base::fail("Windows 后端尚未实现", base::ErrKind::Unavailable);
}

}  // namespace platform
