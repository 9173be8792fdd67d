// The embedded browser window that shows the web console.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform {

namespace fs = std::filesystem;

// One call of a bound function from page script.
struct BridgeCall {
  std::string name;
  std::string arg;     // the argument as text; empty when none was given
  std::string origin;  // "scheme://host[:port]" of the calling document, "null" when it has none
  std::string token;   // the page's own token (window.hvPageToken), empty when it set none
};

struct WebViewOptions {
  // The engine keeps its data (cookies, cache, storage) in a sub-folder of
  // this folder named webviewProfileDirName().
  fs::path userData;
  // Fixed: the page can never change it.
  std::string title;
  int width = 1280;
  int height = 820;
  // PNG bytes of the window icon; empty: none.
  std::span<const std::uint8_t> iconPng;
  bool center = true;
  bool devtools = false;
  // Extra command-line switches for an engine that is a browser program
  // (test builds: the test machines' sandbox and network switches).
  std::vector<std::string> engineArgs;
  // How long such a browser may take to answer at start; zero: the engine's
  // default.
  std::chrono::milliseconds engineAnswerLimit{0};
  // Answers the page's confirmation dialogs instead of showing them (a test
  // hook); empty: the engine shows its own dialog.
  std::function<bool(std::string_view message)> answerConfirm;
};

class WebView {
 public:
  virtual ~WebView() = default;  // destroys the window

  // Makes `name` a function of the pages loaded from now on. The handler runs
  // on the UI thread. Bind before the first navigation.
  virtual void bind(std::string name, std::function<void(const BridgeCall&)> handler) = 0;
  virtual void navigate(std::string url) = 0;
  // Replaces the page with this HTML text (a document without an origin).
  virtual void setHtml(std::string html) = 0;
  // Runs fn on the UI thread; callable from any thread.
  virtual void dispatch(std::function<void()> fn) = 0;
  // Ends run(); callable from any thread.
  virtual void terminate() = 0;
  // Runs the window loop until the window closes or terminate() is called.
  virtual void run() = 0;
  // Restores the window if minimised and brings it to the front (UI thread).
  virtual void raise() = 0;
  // A PNG image of the page as shown; empty when it cannot be taken. The
  // callback runs on the UI thread.
  virtual void snapshotPng(std::function<void(std::string png)> done) = 0;
  // `fn` runs on the UI thread when the page's renderer ends unexpectedly
  // (a crash): the window stays, with nothing in it.
  virtual void onPageGone(std::function<void()> fn) = 0;
  // After run(): the engine ended by itself (crashed or was killed), not
  // because the user closed the window or terminate() was called.
  virtual bool engineLost() const { return false; }
};

// Creates the window (not yet shown until run()). Fails with kind Unavailable
// when there is no display, and with another kind when the engine cannot
// start.
base::Result<std::unique_ptr<WebView>> createWebView(const WebViewOptions& opts);

// The name of the engine's own sub-folder inside the user-data folder.
std::string_view webviewProfileDirName();

// The browser engine is installed and usable on this machine.
bool browserRuntimeInstalled();

// The engine as messages name it when it is a browser of the system's
// ("Microsoft Edge 或 Google Chrome 浏览器"); empty for an embedded runtime.
std::string_view browserRuntimeName();
// Where to get that browser; empty for an embedded runtime.
std::string_view browserDownloadPage();

// The engine's installer carried by the program, or the reason there is none.
base::Result<std::span<const std::uint8_t>> browserRuntimeInstaller();

}  // namespace platform
