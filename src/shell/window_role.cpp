#include "shell/window_role.h"

#include <array>
#include <chrono>
#include <cstdlib>

#include "base/clock.h"
#include "platform/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "app/cafecode.h"
#include "app/cloud.h"
#include "app/datadir.h"
#include "app/identity.h"
#include "platform/http_client.h"
#include "platform/instance.h"
#include "platform/resources.h"
#include "platform/sys.h"
#include "platform/ui.h"
#include "platform/webview.h"
#include "shell/console.h"
#include "shell/launch.h"
#include "shell/runtime_check.h"

namespace shell {

namespace {

#ifdef HV_TEST_HOOKS
// Test builds only: the help page reports what it shows and where, so that an
// end-to-end test can check it really rendered.
constexpr const char* kFallbackSelfReport = R"JS(addEventListener("load", function () {
  var card = document.querySelector(".card");
  var rect = function (e) { var r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; };
  var parts = Array.prototype.map.call(card.querySelectorAll("h1, p, li, button"), function (e) {
    return [e.tagName.toLowerCase(), e.textContent, rect(e)];
  });
  var primary = document.getElementById("reload");
  hvTestReport(JSON.stringify({
    page: "fallback", title: document.title, lang: document.documentElement.lang, charset: document.characterSet,
    parts: parts, card: rect(card), view: [innerWidth, innerHeight],
    primary_bg: getComputedStyle(primary).backgroundColor, font: getComputedStyle(document.body).fontFamily
  }));
});)JS";

// Logs a page's self-report and keeps a picture of the page for a reviewer.
void testReport(platform::WebView& view, std::string_view report) {
  base::diagf("页面自检：{}", report);
  auto dir = platform::env("HV_TEST_SNAPSHOT_DIR");
  auto parsed = base::parseJson(report);
  std::string page;
  if (!dir || dir->empty() || !parsed || !base::take(*parsed, "page", page) || !base::isSafeSingleName(page)) return;
  auto file = base::u8path(*dir) / base::u8path(page + ".png");
  view.snapshotPng([file](std::string png) {
    if (png.empty() || !platform::writeFileAtomic(file, png)) base::diagf("页面截图失败：{}", base::u8str(file));
    else base::diagf("页面截图：{}", base::u8str(file));
  });
}
#endif

std::string newToken() {
  std::array<std::uint8_t, 16> rnd{};
  platform::randomBytes(rnd);
  return base::hexLower(rnd);
}

}  // namespace

int runWindow() {
  auto dir = app::dataDir();
  auto size = consoleWindowSize(platform::systemDpi());

  platform::WebViewOptions opts{.userData = dir,
                            .title = app::windowTitle(),
                            .width = size.width,
                            .height = size.height,
                            .iconPng = platform::resource("tray-64.png")};
#ifdef HV_TEST_HOOKS
  // Test machines run as root: a browser needs its sandbox switched off there.
  if (auto extra = platform::env("HV_TEST_BROWSER_ARGS"))
    for (auto& a : base::split(*extra, ' '))
      if (!a.empty()) opts.engineArgs.push_back(a);
  if (auto ms = platform::env("HV_TEST_BROWSER_ANSWER_MS"))
    opts.engineAnswerLimit = std::chrono::milliseconds(std::atoi(ms->c_str()));
  if (auto answer = platform::env("HV_TEST_CONFIRM"))
    opts.answerConfirm = [answer = *answer](std::string_view message) {
      base::diagf("确认对话框“{}”：{}", message, answer);
      return answer == "yes";
    };
#endif
  auto created = platform::createWebView(opts);
#ifdef HV_TEST_HOOKS
  if (platform::env("HV_TEST_BREAK_BROWSER")) created = base::fail("测试设置：浏览器组件无法启动");
#endif
  if (!created) {
    if (created.error().kind == base::ErrKind::Unavailable) {
      // Nothing to show the window on: not a broken runtime, so no retries
      // and no profile wipe.
      base::diagf("无法打开吧台界面：{}", created.error().message);
      return 1;
    }
    base::diagf("浏览器窗口创建失败：{}", created.error().message);
    handleNoWebView2(kNoBrowserTitle);
  }
  std::unique_ptr<platform::WebView> view = std::move(*created);

  base::TaskGroup background;
  auto http = platform::makeHttpClient();
  const app::Cloud cloud(app::cloudBaseFromEnvironment(), http);
  std::string token = newToken();
  std::string extraScript;
  ConsoleHooks hooks{
      .saveCode = [dir](std::string_view code) { app::saveCafeCodeFile(dir, code); },
      .deskSync =
          [&background, http] {
            background.spawn("立即同步", [http](std::stop_token st) {
              auto req = deskSyncRequest();
              req.stop = st;
              (void)http->send(req);  // the outcome does not matter
            });
          },
      .watchSleep = [](std::stop_token st) { return base::sleepFor(st, kBlankPageWatch); },
  };
#ifdef HV_TEST_HOOKS
  extraScript = kFallbackSelfReport;
  hooks.testReport = [v = view.get()](std::string_view report) { testReport(*v, report); };
#endif

  bool heal = false, lost = false;
  auto began = std::chrono::steady_clock::now();
  {
    ConsoleWindow console(*view, cloud.consoleUrl(), fallbackPageHtml(app::build::kSupportIm, app::build::kSupportPhone, token,
                                                                extraScript),
                          token, std::move(hooks));
    auto activation = platform::serveActivation(app::windowTitle(), [v = view.get()] {
      v->dispatch([v] {
        base::diag("收到激活请求，吧台界面切到前台");
        v->raise();
      });
    });
    platform::onTerminate([v = view.get()] { v->terminate(); });
    console.start();
    view->run();
    platform::onTerminate(nullptr);
    console.shutdown();
    heal = console.healRequested();
    lost = view->engineLost();
  }
  // The engine goes first, so that nothing of it writes into the profile
  // after the wipe.
  view.reset();
  if (heal) {
    resetWebViewProfileIn(dir, platform::webviewProfileDirName());
    launchWindow();
  } else if (lost) {
    // A browser that ran for a while and then crashed gets a new window; one
    // that falls over at once is a broken runtime, whose retries are counted.
    if (std::chrono::steady_clock::now() - began >= kLostEngineRelaunchAfter) {
      base::diag("浏览器意外退出，重新打开吧台界面");
      launchWindow();
    } else {
      handleNoWebView2(kNoBrowserTitle);
    }
  }
  return 0;
}

}  // namespace shell
