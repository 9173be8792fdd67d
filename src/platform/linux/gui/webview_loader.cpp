// The console window's browser engine lives in a module of its own beside
// the program, loaded only by the window process: the tray process runs for
// months and should not carry the engine's libraries (tens of MiB resident,
// and a tenth of a second at every start).
#include <dlfcn.h>

#include <mutex>

#include "platform/files.h"
#include "platform/linux/browser_linux.h"
#include "platform/linux/gui/gtk_module.h"
#include "platform/sys.h"
#include "platform/webview.h"
#include "platform/webview_cdp.h"

namespace platform {

namespace {


using CreateFn = WebView* (*)(const WebViewOptions*, base::Error*);

struct Module {
  CreateFn create = nullptr;
  std::string error;
};

const Module& engineModule() {
  static Module m;
  static std::once_flag once;
  std::call_once(once, [] {
    // The engine's module resolves its GTK helpers against the GTK module.
    if (!linux_detail::gtkModule(&m.error)) return;
    auto exe = exePathResolved();
    if (exe.empty()) {
      m.error = "找不到程序自身的位置";
      return;
    }
    auto path = exe.parent_path() / base::u8path(names().program + "-webview.so");
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* e = ::dlerror();
      m.error = e ? e : base::u8str(path);
      return;
    }
    m.create = reinterpret_cast<CreateFn>(::dlsym(h, "hv_webview_create"));
    if (!m.create) m.error = "浏览器组件模块不完整：" + base::u8str(path);
  });
  return m;
}

}  // namespace

base::Result<std::unique_ptr<WebView>> createWebView(const WebViewOptions& opts) {
  auto display = env("DISPLAY"), wayland = env("WAYLAND_DISPLAY");
  if ((!display || display->empty()) && (!wayland || wayland->empty()))
    return base::fail("没有图形界面（DISPLAY 未设置）", base::ErrKind::Unavailable);
  if (linux_detail::consoleBrowserSelected()) return linux_detail::createBrowserWebView(opts);
  // The engine's module uses the GTK module's helpers: that one goes first.
  std::string why;
  const auto* gtk = linux_detail::gtkModule(&why);
  if (!gtk) return base::fail("图形界面模块无法加载：" + why);
  if (!gtk->available()) return base::fail("没有图形界面（无法连接显示）", base::ErrKind::Unavailable);
  const Module& m = engineModule();
  if (!m.create) return base::fail("浏览器组件无法加载：" + m.error);
  base::Error err;
  WebView* view = m.create(&opts, &err);
  if (!view) return base::fail(err);
  return std::unique_ptr<WebView>(view);
}

std::string_view webviewProfileDirName() {
  return linux_detail::consoleBrowserSelected() ? cdpProfileDirName() : "webkitgtk";
}

bool browserRuntimeInstalled() {
  if (linux_detail::consoleBrowserSelected()) return findBrowser().has_value();
  return engineModule().create != nullptr;
}

std::string_view browserRuntimeName() { return linux_detail::consoleBrowserSelected() ? "Chromium 浏览器" : ""; }

std::string_view browserDownloadPage() {
  return linux_detail::consoleBrowserSelected() ? "https://www.chromium.org/getting-involved/download-chromium/" : "";
}

base::Result<std::span<const std::uint8_t>> browserRuntimeInstaller() {
  return base::fail("这个系统的浏览器组件（WebKitGTK）要用系统的软件包管理器安装", base::ErrKind::Unavailable);
}

}  // namespace platform
