// Linux backend internals: which engine shows the console window.
#pragma once

#include <memory>

#include "base/result.h"
#include "platform/webview.h"

namespace platform::linux_detail {

// The setting HV_CONSOLE_BROWSER is set: the console window is a browser
// driven over its DevTools pipe instead of WebKitGTK.
bool consoleBrowserSelected();

// The console window in the selected browser; NotFound when it is not
// installed.
base::Result<std::unique_ptr<WebView>> createBrowserWebView(const WebViewOptions& opts);

}  // namespace platform::linux_detail
