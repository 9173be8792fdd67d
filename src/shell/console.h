// The console window's logic above the browser window: the page bridge, who
// may call it, the blank-page watch and the local help page.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/tasks.h"
#include "platform/http_client.h"
#include "platform/webview.h"

namespace shell {

// How long the console has to report that it drew itself.
inline constexpr std::chrono::seconds kBlankPageWatch{12};

inline constexpr const char* kHealConfirm = "会清掉本机缓存并重开吧台端，需要重新登录一次。继续？";

struct WindowSize {
  int width;
  int height;
};
// DPI × 1280 / 96 by DPI × 820 / 96.
WindowSize consoleWindowSize(int dpi);

// The origin a browser gives a document at `url` ("http://host:8080",
// "https://host" without the default port); "" when `url` is not an http(s) URL.
std::string webOrigin(std::string_view url);

enum class Caller {
  Console,   // a document of the console's origin
  Fallback,  // the local help page (it carries this window's secret token)
  Other,
};
Caller classifyCaller(const platform::BridgeCall& call, std::string_view consoleOrigin, std::string_view fallbackToken);

// Whether `caller` may use the function `name`: the console all of them, the
// help page only hvOK, hvReload, hvHeal (and the test report), others none.
bool bridgeAllowed(std::string_view name, Caller caller);

// The local help page shown instead of a console that stayed blank. `token`
// identifies it to the bridge; `extraScript` is appended as a script (test
// builds only; empty otherwise).
std::string fallbackPageHtml(std::string_view supportIm, std::string_view supportPhone, std::string_view token,
                             std::string_view extraScript = {});

// The loopback request that asks the tray process's cloud-desktop module to
// sync now.
platform::HttpRequest deskSyncRequest();

// Removes the engine's own folder `profileName` inside `dataDir`, and only
// when the data directory's last element is exactly "HalvardCounter" and the
// name is a plain single name. Continues past what cannot be removed. Returns
// false when it did not act.
bool resetWebViewProfileIn(const std::filesystem::path& dataDir, std::string_view profileName);

struct ConsoleHooks {
  std::function<void(std::string_view code)> saveCode;
  std::function<void()> deskSync;  // starts its own background request
  // Sleeps the watch period; false when stopped before it passed.
  std::function<bool(std::stop_token)> watchSleep;
  // Test builds: a page reports how it rendered (JSON text). Empty: unbound.
  std::function<void(std::string_view report)> testReport;
};

// Drives one browser window: binds the bridge, navigates to the console and
// watches that it renders. Bridge calls arrive on the UI thread.
class ConsoleWindow {
 public:
  ConsoleWindow(platform::WebView& view, std::string consoleUrl, std::string fallbackHtml, std::string fallbackToken,
                ConsoleHooks hooks);
  ~ConsoleWindow();
  ConsoleWindow(const ConsoleWindow&) = delete;
  ConsoleWindow& operator=(const ConsoleWindow&) = delete;

  // Binds the functions, starts the first watch and opens the console.
  void start();
  // Stops the watches and waits for them (UI thread, after the loop ended).
  void shutdown();
  // Waits until the watches ended on their own.
  void joinWatches();

  bool rendered() const { return state_->rendered; }
  // hvHeal was called: the caller wipes the profile and opens a new window
  // once this window's engine is gone.
  bool healRequested() const { return healRequested_; }

 private:
  struct State {
    std::atomic<bool> rendered{false};
    std::atomic<bool> live{true};
  };
  void bindChecked(const std::string& name, std::function<void(const platform::BridgeCall&)> fn);
  void armWatch();

  platform::WebView& view_;
  std::string consoleUrl_;
  std::string consoleOrigin_;
  std::string fallbackHtml_;
  std::string fallbackToken_;
  ConsoleHooks hooks_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  bool healRequested_ = false;
  int rejectedLogged_ = 0;
  base::TaskGroup watches_;
};

}  // namespace shell
