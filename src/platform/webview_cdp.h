// The console window as a Chromium-family browser in app mode, driven over
// the DevTools pipe (see browser.h). Portable: the backends differ only in
// how they find and start the browser.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/browser.h"
#include "platform/webview.h"

namespace platform {

struct CdpWebViewConfig {
  BrowserProgram browser;
  // Appended to the browser's command line (test builds: sandbox and
  // background-traffic switches for the test machines).
  std::vector<std::string> extraArgs;
  // How long the browser may take to answer its first command.
  std::chrono::milliseconds answerLimit = std::chrono::seconds(20);
};

// The browser's own folder inside the user-data folder.
std::string_view cdpProfileDirName();

// Starts the browser, attaches to its window and prepares the page bridge.
// Fails with kind NotFound when the browser cannot be started, Timeout when
// it never answers on the pipe (a policy may have disabled it), Io when it
// ends before its window is ready.
base::Result<std::unique_ptr<WebView>> createCdpWebView(const WebViewOptions& opts, const CdpWebViewConfig& cfg);

}  // namespace platform
