// Windows backend: the console window is Microsoft Edge (else Google Chrome)
// in app mode, driven over its DevTools pipe (see webview_cdp.h). Edge comes
// with every current Windows; nothing is installed by us.
#include "platform/browser.h"
#include "platform/webview.h"
#include "platform/webview_cdp.h"

namespace platform {

base::Result<std::unique_ptr<WebView>> createWebView(const WebViewOptions& opts) {
  auto browser = findBrowser();
  if (!browser) return base::fail("没有找到 Microsoft Edge 或 Google Chrome 浏览器", base::ErrKind::NotFound);
  CdpWebViewConfig cfg{.browser = *browser, .extraArgs = opts.engineArgs};
  if (opts.engineAnswerLimit.count() > 0) cfg.answerLimit = opts.engineAnswerLimit;
  return createCdpWebView(opts, cfg);
}

std::string_view webviewProfileDirName() { return cdpProfileDirName(); }

bool browserRuntimeInstalled() { return findBrowser().has_value(); }

std::string_view browserRuntimeName() { return "Microsoft Edge 或 Google Chrome 浏览器"; }

std::string_view browserDownloadPage() { return "https://www.microsoft.com/edge/download"; }

base::Result<std::span<const std::uint8_t>> browserRuntimeInstaller() {
  return base::fail("本版本不带浏览器的安装程序", base::ErrKind::Unavailable);
}

}  // namespace platform
