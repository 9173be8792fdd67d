// Builds without GTK have no WebKitGTK window; the console window can still
// be a browser driven over its DevTools pipe when the setting asks for one.
#include "platform/linux/browser_linux.h"
#include "platform/sys.h"
#include "platform/webview.h"
#include "platform/webview_cdp.h"

namespace platform {

base::Result<std::unique_ptr<WebView>> createWebView(const WebViewOptions& opts) {
  if (linux_detail::consoleBrowserSelected()) {
    auto display = env("DISPLAY"), wayland = env("WAYLAND_DISPLAY");
    if ((!display || display->empty()) && (!wayland || wayland->empty()))
      return base::fail("没有图形界面（DISPLAY 未设置）", base::ErrKind::Unavailable);
    return linux_detail::createBrowserWebView(opts);
  }
  return base::fail("本版本不含浏览器组件（构建时没有 WebKitGTK）");
}

std::string_view webviewProfileDirName() {
  return linux_detail::consoleBrowserSelected() ? cdpProfileDirName() : "webkitgtk";
}

bool browserRuntimeInstalled() { return linux_detail::consoleBrowserSelected() && findBrowser().has_value(); }

std::string_view browserRuntimeName() { return linux_detail::consoleBrowserSelected() ? "Chromium 浏览器" : ""; }

std::string_view browserDownloadPage() {
  return linux_detail::consoleBrowserSelected() ? "https://www.chromium.org/getting-involved/download-chromium/" : "";
}

base::Result<std::span<const std::uint8_t>> browserRuntimeInstaller() {
  return base::fail("本版本不含浏览器组件，也没有它的安装程序", base::ErrKind::Unavailable);
}

}  // namespace platform
