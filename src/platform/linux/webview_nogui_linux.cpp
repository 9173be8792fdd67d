// Builds without GTK have no browser window: the console cannot be shown.
#include "platform/webview.h"

namespace plat {

hv::Result<std::unique_ptr<WebView>> createWebView(const WebViewOptions&) {
  return hv::fail("本版本不含浏览器组件（构建时没有 WebKitGTK）");
}

std::string_view webviewProfileDirName() { return "webkitgtk"; }

bool browserRuntimeInstalled() { return false; }

hv::Result<std::span<const std::uint8_t>> browserRuntimeInstaller() {
  return hv::fail("本版本不含浏览器组件，也没有它的安装程序", hv::ErrKind::Unavailable);
}

}  // namespace plat
