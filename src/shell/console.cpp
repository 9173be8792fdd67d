#include "shell/console.h"

#include <array>
#include <system_error>

#include "platform/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "app/identity.h"
#include "net/url.h"
#include "platform/sys.h"

namespace shell {

namespace fs = std::filesystem;

WindowSize consoleWindowSize(int dpi) { return {dpi * 1280 / 96, dpi * 820 / 96}; }

std::string webOrigin(std::string_view url) {
  auto p = net::parseUrl(url);
  if (!p || (p->scheme != "http" && p->scheme != "https")) return {};
  std::string host = base::toLowerAscii(p->host);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string origin = p->scheme + "://" + host;
  int defaultPort = p->scheme == "https" ? 443 : 80;
  if (p->port != 0 && p->port != defaultPort) origin += ":" + std::to_string(p->port);
  return origin;
}

Caller classifyCaller(const platform::BridgeCall& call, std::string_view consoleOrigin, std::string_view fallbackToken) {
  if (!consoleOrigin.empty() && call.origin == consoleOrigin) return Caller::Console;
  if (!fallbackToken.empty() && call.token == fallbackToken) return Caller::Fallback;
  return Caller::Other;
}

bool bridgeAllowed(std::string_view name, Caller caller) {
  switch (caller) {
    case Caller::Console:
      return true;
    case Caller::Fallback:
      return name == "hvOK" || name == "hvReload" || name == "hvHeal" || name == "hvTestReport";
    case Caller::Other:
      return false;
  }
  return false;
}

namespace {

std::string escapeHtml(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

constexpr const char* kFallbackHead = R"HTML(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>吧台端</title>
<style>
  html, body { height: 100%; margin: 0; }
  body {
    display: flex; align-items: center; justify-content: center;
    background: #eef2f7; color: #1f2937;
    font-family: "Microsoft YaHei UI", "Microsoft YaHei", "Noto Sans CJK SC", "PingFang SC", sans-serif;
  }
  .card {
    box-sizing: border-box; width: 560px; max-width: 92vw; padding: 32px 36px;
    background: #fff; border-radius: 14px; box-shadow: 0 10px 30px rgba(30, 41, 59, .12);
  }
  h1 { margin: 0 0 14px; font-size: 22px; }
  p { margin: 0 0 8px; line-height: 1.6; }
  ol { margin: 0 0 22px; padding-left: 22px; line-height: 1.8; }
  .actions { display: flex; gap: 12px; margin-bottom: 18px; }
  button {
    font: inherit; font-size: 15px; padding: 9px 22px; border-radius: 8px; cursor: pointer;
    border: 1px solid #cbd5e1; background: #fff; color: #1f2937;
  }
  button.primary { background: #3f51b5; border-color: #3f51b5; color: #fff; }
  .tip { font-size: 12px; color: #8a94a6; margin: 0; }
</style>
)HTML";

}  // namespace

std::string fallbackPageHtml(std::string_view supportIm, std::string_view supportPhone, std::string_view token,
                             std::string_view extraScript) {
  std::string html = kFallbackHead;
  // The token tells the bridge that a call comes from this page; nothing else
  // can know it.
  html += "<script>window.hvPageToken = \"" + escapeHtml(token) + "\";</script>\n</head>\n<body>\n";
  html += R"HTML(<div class="card">
  <h1>界面没能加载出来</h1>
  <p class="lead">吧台端连上了，但页面没画出来。常见的原因有三个：</p>
  <ol>
    <li>店里网络不通，或者被路由器/防火墙拦住了</li>
    <li>这台机器的浏览器组件（WebView2）需要修复</li>
    <li>安全软件把它拦了，把吧台端加进白名单就好</li>
  </ol>
  <div class="actions">
    <button class="primary" id="reload" onclick="hvReload()">重新加载</button>
    <button id="heal" onclick="if (confirm(')HTML";
  html += kHealConfirm;
  html += R"HTML(')) hvHeal()">修复后重启</button>
  </div>
  <p class="tip">两个都试过还是这样，联系客服：)HTML";
  html += escapeHtml(supportIm);
  html += "，电话 ";
  html += escapeHtml(supportPhone);
  html += "</p>\n</div>\n";
  if (!extraScript.empty()) html += "<script>" + std::string(extraScript) + "</script>\n";
  html += "</body>\n</html>\n";
  return html;
}

platform::HttpRequest deskSyncRequest() {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(app::kDeskPort) + "/lan/sync-now";
  req.headers = {{"Content-Type", "application/json"}};
  req.timeout = std::chrono::seconds(3);
  req.connectTimeout = std::chrono::seconds(3);
  req.maxBody = 64 * 1024;
  req.proxy = platform::Proxy::None;
  return req;
}

bool resetWebViewProfileIn(const fs::path& dataDir, std::string_view profileName) {
  if (dataDir.filename() != base::u8path(app::kDataDirName)) return false;
  if (!base::isSafeSingleName(profileName)) return false;
  platform::removeTree(dataDir / base::u8path(profileName));
  return true;
}

ConsoleWindow::ConsoleWindow(platform::WebView& view, std::string consoleUrl, std::string fallbackHtml,
                             std::string fallbackToken, ConsoleHooks hooks)
    : view_(view),
      consoleUrl_(std::move(consoleUrl)),
      consoleOrigin_(webOrigin(consoleUrl_)),
      fallbackHtml_(std::move(fallbackHtml)),
      fallbackToken_(std::move(fallbackToken)),
      hooks_(std::move(hooks)) {}

ConsoleWindow::~ConsoleWindow() { shutdown(); }

void ConsoleWindow::bindChecked(const std::string& name, std::function<void(const platform::BridgeCall&)> fn) {
  view_.bind(name, [this, name, fn = std::move(fn)](const platform::BridgeCall& call) {
    if (!bridgeAllowed(name, classifyCaller(call, consoleOrigin_, fallbackToken_))) {
      // A page of another origin: say so a few times, then stay quiet.
      if (rejectedLogged_ < 20) {
        ++rejectedLogged_;
        base::diagf("忽略来自 {} 的页面调用 {}", base::escapeForLog(call.origin, 120), name);
      }
      return;
    }
    fn(call);
  });
}

void ConsoleWindow::start() {
  bindChecked("hvCode", [this](const platform::BridgeCall& c) {
    if (hooks_.saveCode) hooks_.saveCode(c.arg);
  });
  bindChecked("hvTitle", [](const platform::BridgeCall&) {});
  bindChecked("hvDeskSync", [this](const platform::BridgeCall&) {
    if (hooks_.deskSync) hooks_.deskSync();
  });
  bindChecked("hvOK", [this](const platform::BridgeCall&) { state_->rendered = true; });
  bindChecked("hvReload", [this](const platform::BridgeCall&) {
    state_->rendered = false;
    view_.navigate(consoleUrl_);
    armWatch();
  });
  bindChecked("hvHeal", [this](const platform::BridgeCall&) {
    healRequested_ = true;
    view_.terminate();
  });
  if (hooks_.testReport)
    bindChecked("hvTestReport", [this](const platform::BridgeCall& c) { hooks_.testReport(c.arg); });
  // A page whose renderer died shows nothing, like a page that never drew
  // itself: the help page takes its place at once.
  view_.onPageGone([this] {
    base::diag("页面进程意外结束，显示帮助页");
    if (state_->live) view_.setHtml(fallbackHtml_);
  });
  armWatch();
  view_.navigate(consoleUrl_);
}

void ConsoleWindow::armWatch() {
  // Each watch checks the flag itself; an earlier watch may still be asleep.
  watches_.spawn("空白页检查", [this, state = state_](std::stop_token st) {
    if (!hooks_.watchSleep(st) || state->rendered) return;
    view_.dispatch([this, state] {
      if (state->live && !state->rendered) view_.setHtml(fallbackHtml_);
    });
  });
}

void ConsoleWindow::joinWatches() { watches_.joinAll(std::chrono::milliseconds::max()); }

void ConsoleWindow::shutdown() {
  state_->live = false;
  watches_.requestStop();
  watches_.joinAll(std::chrono::seconds(5));
}

}  // namespace shell
