// Builds without GTK have no browser window: the console cannot be shown.
#include "platform/webview.h"

namespace platform {

base::Result<std::unique_ptr<WebView>> createWebView(const WebViewOptions&) {
  return base::fail("本版本不含浏览器组件（构建时没有 WebKitGTK）");
}

std::string_view webviewProfileDirName() { return "webkitgtk"; }

bool browserRuntimeInstalled() { return false; }

base::Result<std::span<const std::uint8_t>> browserRuntimeInstaller() {
  return base::fail("本版本不含浏览器组件，也没有它的安装程序", base::ErrKind::Unavailable);
}

}  // namespace platform
