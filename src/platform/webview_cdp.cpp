// The console window as a browser in app mode, driven over the DevTools pipe.
//
// Start: the browser opens its app window on a placeholder page; we attach to
// that page, add the bridge binding and the scripts every document gets at
// its start, size and centre the window, and only then does the shell
// navigate. So no page ever runs before the bridge exists.
//
// Bridge: one binding, called by small functions (hvCode, ...) that a script
// defines at the start of every document. A call is taken only from the main
// frame's default script context, and reported with that context's origin as
// the browser records it; an iframe's calls (even of the same site) and
// calls from isolated worlds are dropped here.
#include "platform/webview_cdp.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "platform/cdp.h"
#include "platform/process.h"
#include "platform/sys.h"

namespace platform {

namespace {

using namespace std::chrono_literals;

// Longest bridge payload taken from a page.
constexpr std::size_t kMaxPayload = 64 * 1024;
// How long the browser may take to close before it is ended.
constexpr auto kCloseLimit = 5s;

std::string jsString(std::string_view s) { return base::dumpJson(base::json(s)); }

// The function page script calls under `name`: it hands the binding the
// name, the argument as text and the page's token, as one JSON array.
std::string bridgeFunctionScript(std::string_view binding, std::string_view name) {
  return fmt::format(R"JS((function () {{
  var send = window[{0}], enc = JSON.stringify;
  if (typeof send !== "function" || window.top !== window) return;
  Object.defineProperty(window, {1}, {{
    value: function () {{
      var a = arguments, arg = "";
      try {{ if (a.length && a[0] !== undefined && a[0] !== null) arg = String(a[0]); }} catch (e) {{ return; }}
      var token = typeof window.hvPageToken === "string" ? window.hvPageToken : "";
      send(enc([{1}, arg, token]));
    }},
    writable: false, configurable: false, enumerable: true
  }});
}})();)JS",
                     jsString(binding), jsString(name));
}

// Keeps the window's title fixed whatever the page writes: app windows show
// the page's title.
std::string titlePinScript(std::string_view title) {
  return fmt::format(R"JS((function () {{
  if (window.top !== window) return;
  var T = {0}, d = Object.getOwnPropertyDescriptor(Document.prototype, "title");
  function pin() {{ try {{ if (d.get.call(document) !== T) d.set.call(document, T); }} catch (e) {{}} }}
  new MutationObserver(pin).observe(document, {{ subtree: true, childList: true, characterData: true }});
  document.addEventListener("DOMContentLoaded", pin);
  pin();
}})();)JS",
                     jsString(title));
}

// A string member, or "" when missing or of another type.
std::string textOf(const base::json& obj, std::string_view key) {
  std::string s;
  if (obj.is_object()) base::take(obj, key, s);
  return s;
}

std::string dataUrl(std::string_view html) { return "data:text/html;charset=utf-8;base64," + base::base64Encode(html); }

// The origin a script context reports, as the bridge names it: documents
// without one (data: and about: pages) are "null".
std::string originOfContext(std::string_view origin) {
  if (origin.empty() || origin == "://" || origin == "null" || origin.starts_with("data:") ||
      origin.starts_with("about:"))
    return "null";
  return std::string(origin);
}

struct ContextInfo {
  std::string origin;
  std::string frameId;
  bool isDefault = false;
};

class CdpWebView final : public WebView {
 public:
  CdpWebView(const WebViewOptions& opts, const CdpWebViewConfig& cfg) : opts_(opts), cfg_(cfg) {
    std::array<std::uint8_t, 8> rnd{};
    randomBytes(rnd);
    binding_ = "__hvBridge_" + base::hexLower(rnd);
  }

  ~CdpWebView() override { close(); }

  base::Status start();

  void bind(std::string name, std::function<void(const BridgeCall&)> handler) override {
    handlers_[name] = std::move(handler);
    // Waited for: the script must be in place before the next navigation.
    auto r = conn_->call("Page.addScriptToEvaluateOnNewDocument", {{"source", bridgeFunctionScript(binding_, name)}},
                         session_);
    if (!r) base::diagf("页面接口 {} 没能加上：{}", name, r.error().message);
  }

  void navigate(std::string url) override {
    conn_->send("Page.navigate", {{"url", url}}, session_, [](CdpReply r) {
      if (!r) base::diagf("打开页面失败：{}", r.error().message);
    });
  }

  void setHtml(std::string html) override { navigate(dataUrl(html)); }

  void dispatch(std::function<void()> fn) override {
    {
      std::lock_guard lk(qmu_);
      queue_.push_back(std::move(fn));
    }
    qcv_.notify_all();
  }

  void terminate() override {
    {
      std::lock_guard lk(qmu_);
      quit_ = true;
    }
    qcv_.notify_all();
  }

  void run() override {
    while (true) {
      std::function<void()> fn;
      {
        std::unique_lock lk(qmu_);
        qcv_.wait(lk, [&] { return quit_ || !queue_.empty(); });
        if (quit_) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      base::runGuarded("吧台界面", fn);
    }
  }

  void raise() override {
    if (windowId_ != 0) {
      // A minimised window first returns to its place, then comes forward.
      conn_->send("Browser.setWindowBounds", {{"windowId", windowId_}, {"bounds", {{"windowState", "normal"}}}});
    }
    conn_->send("Page.bringToFront", base::json::object(), session_);
    conn_->send("Target.activateTarget", {{"targetId", targetId_}});
  }

  void snapshotPng(std::function<void(std::string)> done) override {
    conn_->send("Page.captureScreenshot", {{"format", "png"}}, session_,
                [this, done = std::move(done)](CdpReply r) mutable {
                  std::string png;
                  std::string data;
                  if (r && base::take(*r, "data", data)) png = base::base64Decode(data).value_or("");
                  dispatch([done = std::move(done), png = std::move(png)]() mutable { done(std::move(png)); });
                });
  }

  void onPageGone(std::function<void()> fn) override { pageGone_ = std::move(fn); }

  bool engineLost() const override { return engineLost_; }

 private:
  base::Status attach();
  void placeWindow();
  void onEvent(CdpEvent ev);
  void onClosed();
  void handleBinding(const base::json& params);
  void endLoop(bool lost) {
    {
      std::lock_guard lk(qmu_);
      if (!quit_ && lost) engineLost_ = true;
      quit_ = true;
    }
    qcv_.notify_all();
  }
  void close();

  WebViewOptions opts_;
  CdpWebViewConfig cfg_;
  std::string binding_;
  std::map<std::string, std::function<void(const BridgeCall&)>> handlers_;
  std::function<void()> pageGone_;

  Child child_;
  std::string targetId_;
  std::string session_;
  std::int64_t windowId_ = 0;
  // Touched on the UI thread only (events reach it through the queue).
  std::map<std::int64_t, ContextInfo> contexts_;
  bool pageClosed_ = false;  // the user closed the window (UI thread)
  bool silent_ = false;      // never answered: nothing to ask it
  int droppedNoted_ = 0;

  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  bool engineLost_ = false;

  // Last: it goes first, so nothing it calls back into is gone.
  std::unique_ptr<CdpConnection> conn_;
};

base::Status CdpWebView::start() {
  fs::path profile = opts_.userData / base::u8path(cdpProfileDirName());
  std::error_code ec;
  fs::create_directories(profile, ec);
  std::string placeholder =
      dataUrl("<!doctype html><meta charset=\"utf-8\"><title>" + opts_.title + "</title><body></body>");
  std::vector<std::string> args = {
      "--app=" + placeholder,
      "--user-data-dir=" + base::u8str(profile),
      "--no-first-run",
      "--no-default-browser-check",
      fmt::format("--window-size={},{}", opts_.width, opts_.height),
      "--remote-debugging-pipe",
  };
  args.insert(args.end(), cfg_.extraArgs.begin(), cfg_.extraArgs.end());

  auto launched = launchBrowser(cfg_.browser.path, args);
  if (!launched) return base::fail(launched.error());
  child_ = std::move(launched->child);
  conn_ = std::make_unique<CdpConnection>(
      std::move(launched->toBrowser), std::move(launched->fromBrowser),
      CdpConnection::Handlers{.onEvent = [this](CdpEvent ev) {
                                dispatch([this, ev = std::move(ev)]() mutable { onEvent(std::move(ev)); });
                              },
                              .onClosed = [this] { dispatch([this] { onClosed(); }); }});

  // The first answer shows that the pipe works at all: a policy that forbids
  // remote debugging leaves it silent.
  auto first = conn_->call("Target.setDiscoverTargets", {{"discover", true}}, {}, cfg_.answerLimit);
  if (!first) {
    silent_ = true;
    if (first.error().kind == base::ErrKind::Timeout)
      return base::fail(fmt::format("{} 在 {} 秒内没有应答（调试管道可能被策略禁用）", cfg_.browser.name,
                                    std::chrono::duration_cast<std::chrono::seconds>(cfg_.answerLimit).count()),
                        base::ErrKind::Timeout);
    return base::fail(fmt::format("{} 启动后没有应答：{}", cfg_.browser.name, first.error().message),
                      base::ErrKind::Io);
  }
  if (auto a = attach(); !a) return a;
  placeWindow();
  return base::ok();
}

base::Status CdpWebView::attach() {
  // The app window's page may appear a moment after the browser answers.
  auto deadline = std::chrono::steady_clock::now() + cfg_.answerLimit;
  while (targetId_.empty()) {
    auto targets = conn_->call("Target.getTargets");
    if (!targets) return base::fail(fmt::format("{} 的窗口没有出现：{}", cfg_.browser.name, targets.error().message));
    auto list = targets->find("targetInfos");
    if (list != targets->end() && list->is_array()) {
      for (const auto& t : *list) {
        std::string type, id;
        if (t.is_object() && base::take(t, "type", type) && type == "page" && base::take(t, "targetId", id)) {
          targetId_ = id;
          break;
        }
      }
    }
    if (!targetId_.empty()) break;
    if (std::chrono::steady_clock::now() > deadline || conn_->closed())
      return base::fail(fmt::format("{} 没有打开窗口", cfg_.browser.name), base::ErrKind::Timeout);
    base::sleepFor({}, 50ms);
  }
  auto attached = conn_->call("Target.attachToTarget", {{"targetId", targetId_}, {"flatten", true}});
  if (!attached || !base::take(*attached, "sessionId", session_) || session_.empty())
    return base::fail(fmt::format("{} 的窗口连不上：{}", cfg_.browser.name,
                                  attached ? std::string("没有会话") : attached.error().message));

  for (auto [method, params] : std::initializer_list<std::pair<const char*, base::json>>{
           {"Runtime.addBinding", {{"name", binding_}}},
           {"Page.enable", base::json::object()},
           {"Runtime.enable", base::json::object()},
           {"Page.addScriptToEvaluateOnNewDocument", {{"source", titlePinScript(opts_.title)}}},
       }) {
    auto r = conn_->call(method, params, session_);
    if (!r) return base::fail(fmt::format("{} 不接受 {}：{}", cfg_.browser.name, method, r.error().message));
  }
  if (auto w = conn_->call("Browser.getWindowForTarget", {{"targetId", targetId_}})) base::take(*w, "windowId", windowId_);
  return base::ok();
}

// The browser's position nearest `ideal` that falls on a whole device pixel:
// a window at a fractional pixel grows by one.
int gridPosition(double ideal, double scale) {
  int best = static_cast<int>(std::lround(ideal));
  double bestScore = 1e9;
  for (int k = best - 3; k <= best + 3; ++k) {
    double px = k * scale;
    double score = (std::abs(px - std::round(px)) > 1e-6 ? 100 : 0) + std::abs(k - ideal);
    if (score < bestScore) bestScore = score, best = k;
  }
  return best;
}

// The window is sized in device pixels by the caller; the browser counts in
// its own units (device pixels divided by the scale factor).
void CdpWebView::placeWindow() {
  if (windowId_ == 0) return;
  auto r = conn_->call("Runtime.evaluate",
                       {{"expression", "[screen.availLeft || 0, screen.availTop || 0, screen.availWidth, "
                                       "screen.availHeight, window.devicePixelRatio || 1]"},
                        {"returnByValue", true}},
                       session_);
  double left = 0, top = 0, sw = 0, sh = 0, scale = 1;
  if (r) {
    auto v = r->find("result");
    if (v != r->end() && v->is_object() && v->contains("value") && (*v)["value"].is_array() &&
        (*v)["value"].size() == 5) {
      const auto& a = (*v)["value"];
      auto num = [&](int i, double& out) {
        if (a[i].is_number()) out = a[i].get<double>();
      };
      num(0, left), num(1, top), num(2, sw), num(3, sh), num(4, scale);
    }
  }
  if (!(scale > 0.25 && scale < 8)) scale = 1;
  int w = static_cast<int>(std::lround(opts_.width / scale));
  int h = static_cast<int>(std::lround(opts_.height / scale));
  base::json bounds = {{"width", w}, {"height", h}, {"windowState", "normal"}};
  if (opts_.center && sw > 0 && sh > 0) {
    bounds["left"] = gridPosition(left + std::max(0.0, (sw - w) / 2), scale);
    bounds["top"] = gridPosition(top + std::max(0.0, (sh - h) / 2), scale);
  }
  if (auto s = conn_->call("Browser.setWindowBounds", {{"windowId", windowId_}, {"bounds", bounds}}); !s)
    base::diagf("窗口大小没能设置：{}", s.error().message);
}

void CdpWebView::onEvent(CdpEvent ev) {
  const auto& p = ev.params;
  const std::string& m = ev.method;
  if (!ev.sessionId.empty() && ev.sessionId != session_) return;

  if (m == "Runtime.bindingCalled") return handleBinding(p);
  if (m == "Runtime.executionContextCreated") {
    auto c = p.find("context");
    if (c == p.end() || !c->is_object()) return;
    std::int64_t id = 0;
    ContextInfo info;
    if (!base::take(*c, "id", id)) return;
    base::take(*c, "origin", info.origin);
    if (auto aux = c->find("auxData"); aux != c->end() && aux->is_object()) {
      base::take(*aux, "frameId", info.frameId);
      base::take(*aux, "isDefault", info.isDefault);
    }
    contexts_[id] = std::move(info);
    return;
  }
  if (m == "Runtime.executionContextDestroyed") {
    std::int64_t id = 0;
    if (base::take(p, "executionContextId", id)) contexts_.erase(id);
    return;
  }
  if (m == "Runtime.executionContextsCleared") {
    contexts_.clear();
    return;
  }
  if (m == "Page.javascriptDialogOpening") {
    std::string type, message;
    base::take(p, "type", type);
    base::take(p, "message", message);
    if (opts_.answerConfirm && type == "confirm")
      conn_->send("Page.handleJavaScriptDialog", {{"accept", opts_.answerConfirm(message)}}, session_);
    return;
  }
  if (m == "Inspector.targetCrashed" || (m == "Target.targetCrashed" && textOf(p, "targetId") == targetId_)) {
    base::diag("页面进程意外结束");
    if (pageGone_) pageGone_();
    return;
  }
  if (m == "Target.targetCreated") {
    auto info = p.find("targetInfo");
    if (info == p.end() || !info->is_object()) return;
    std::string type, id;
    base::take(*info, "type", type);
    base::take(*info, "targetId", id);
    // Our profile holds one window: anything else a page opened (window.open,
    // a link to a new window, Ctrl+N) is closed.
    if (type == "page" && !id.empty() && id != targetId_) {
      base::diag("关闭页面打开的新窗口");
      conn_->send("Target.closeTarget", {{"targetId", id}});
    }
    return;
  }
  if ((m == "Target.targetDestroyed" && textOf(p, "targetId") == targetId_) ||
      (m == "Target.detachedFromTarget" && textOf(p, "sessionId") == session_) ||
      (m == "Inspector.detached" && ev.sessionId == session_)) {
    if (!pageClosed_) base::diag("吧台界面窗口已关闭");
    pageClosed_ = true;
    endLoop(false);
  }
}

void CdpWebView::onClosed() {
  // The pipe ends after the window when the user closed it; on its own it
  // means the browser went away.
  if (!pageClosed_) base::diagf("{} 意外退出", cfg_.browser.name);
  endLoop(!pageClosed_);
}

void CdpWebView::handleBinding(const base::json& params) {
  auto drop = [&](std::string_view why) {
    if (droppedNoted_ >= 20) return;
    ++droppedNoted_;
    base::diagf("忽略页面调用：{}", why);
  };
  std::string name, payload;
  std::int64_t contextId = 0;
  if (!base::take(params, "name", name) || name != binding_) return;
  if (!base::take(params, "payload", payload) || !base::take(params, "executionContextId", contextId))
    return drop("内容不完整");
  auto ctx = contexts_.find(contextId);
  if (ctx == contexts_.end()) return drop("来自未知的脚本环境");
  if (ctx->second.frameId != targetId_ || !ctx->second.isDefault)
    return drop(fmt::format("来自内嵌页面或扩展环境（{}）", base::escapeForLog(ctx->second.origin, 120)));
  if (payload.size() > kMaxPayload) return drop(fmt::format("内容过长（{} 字节）", payload.size()));
  auto parsed = base::parseJson(payload);
  if (!parsed || !parsed->is_array() || parsed->size() != 3) return drop("格式不对");
  for (const auto& x : *parsed)
    if (!x.is_string()) return drop("格式不对");
  BridgeCall call{(*parsed)[0].get<std::string>(), (*parsed)[1].get<std::string>(),
                  originOfContext(ctx->second.origin), (*parsed)[2].get<std::string>()};
  auto h = handlers_.find(call.name);
  if (h == handlers_.end()) return;
  base::runGuarded("页面接口", [&] { h->second(call); });
}

void CdpWebView::close() {
  if (conn_ && !conn_->closed() && !silent_) {
    // Browser.close ends the browser in an orderly way (its profile is
    // written out); the pipe closing would end it too, a moment later.
    (void)conn_->call("Browser.close", base::json::object(), {}, 3s);
    conn_->closeSending();
  }
  if (child_.valid()) {
    if (!waitChild(child_, silent_ ? 0ms : std::chrono::milliseconds(kCloseLimit))) {
      base::diagf("{} 没有按时退出，强制结束", cfg_.browser.name);
      (void)killChild(child_);
      (void)waitChild(child_, std::nullopt);
    }
  }
  conn_.reset();
  child_ = Child();
}

}  // namespace

std::string_view cdpProfileDirName() { return "console-browser"; }

base::Result<std::unique_ptr<WebView>> createCdpWebView(const WebViewOptions& opts, const CdpWebViewConfig& cfg) {
  auto view = std::make_unique<CdpWebView>(opts, cfg);
  if (auto s = view->start(); !s) return base::fail(s.error());  // the destructor ends the browser
  return std::unique_ptr<WebView>(std::move(view));
}

}  // namespace platform
