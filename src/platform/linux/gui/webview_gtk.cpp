// The console window on WebKitGTK 4.1.
//
// Bridge: page script sees plain functions (hvCode, ...) defined by a script
// injected at document start. They fire a DOM event; a second script, running
// in an isolated script world that page script cannot reach, forwards the call
// together with the document's real origin to the script message handler,
// which exists only in that world. So a page can neither skip the forwarding
// script nor claim another origin.
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <map>
#include <mutex>

#include "platform/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/tasks.h"
#include "platform/linux/gui/gtk_common.h"
#include "platform/webview.h"

namespace platform {

namespace {

constexpr const char* kWorld = "hvbridge";
constexpr const char* kHandler = "hvbridge";
// Longest bridge message taken from a page.
constexpr std::size_t kMaxMessage = 64 * 1024;

// Runs in the page's own world: the functions page script calls.
std::string pageShim(const std::vector<std::string>& names) {
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ",") + base::dumpJson(base::json(n));
  return R"JS((function () {
  var doc = document, Ev = CustomEvent, fire = EventTarget.prototype.dispatchEvent, enc = JSON.stringify;
  function send(name, args) {
    var arg = "";
    try { if (args.length && args[0] !== undefined && args[0] !== null) arg = String(args[0]); } catch (e) { return; }
    var token = typeof window.hvPageToken === "string" ? window.hvPageToken : "";
    fire.call(doc, new Ev("hv-bridge", { detail: enc([name, arg, token]) }));
  }
  [)JS" + list + R"JS(].forEach(function (name) {
    Object.defineProperty(window, name, {
      value: function () { send(name, arguments); }, writable: false, configurable: false, enumerable: true
    });
  });
})();)JS";
}

// Runs in the isolated world: forwards each call with the document's origin.
constexpr const char* kForwarder = R"JS(document.addEventListener("hv-bridge", function (e) {
  if (typeof e.detail !== "string") return;
  window.webkit.messageHandlers.hvbridge.postMessage(JSON.stringify([e.detail, location.origin]));
}, true);)JS";

struct Probe {
  bool done = false;
  bool failed = false;
  std::string why;
};

class GtkWebView final : public WebView {
 public:
  explicit GtkWebView(const WebViewOptions& opts) : opts_(opts) {}

  ~GtkWebView() override {
    if (GtkWidget* w = window_) {
      g_signal_handlers_disconnect_by_data(w, this);
      window_ = nullptr;
      view_ = nullptr;
      gtk_widget_destroy(w);
    }
    if (ucm_) {
      g_signal_handlers_disconnect_by_data(ucm_, this);
      g_object_unref(ucm_);
    }
    if (context_) g_object_unref(context_);
    // Let the engine take its processes down before the process ends.
    while (gtk_events_pending()) gtk_main_iteration();
  }

  base::Status init() {
    auto profile = opts_.userData / webviewProfileDirName();
    std::error_code ec;
    std::filesystem::create_directories(profile / "cache", ec);
    ::chmod(profile.c_str(), 0700);

    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", profile.c_str(), "base-cache-directory",
                                        (profile / "cache").c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    ucm_ = webkit_user_content_manager_new();
    g_signal_connect(ucm_, (std::string("script-message-received::") + kHandler).c_str(), G_CALLBACK(onMessage), this);
    if (!webkit_user_content_manager_register_script_message_handler_in_world(ucm_, kHandler, kWorld))
      return base::fail("浏览器组件无法启动：页面接口注册失败", base::ErrKind::Unavailable);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, opts_.devtools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", ucm_,
                                    "settings", settings, nullptr));
    g_object_unref(settings);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(onScriptDialog), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onWebProcessGone), this);
    // No context menu: it is the way to the inspector and to "open in new window".
    g_signal_connect(view_, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                           WebKitHitTestResult*, gpointer) -> gboolean {
                       return TRUE;
                     }),
                     nullptr);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), opts_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), opts_.width, opts_.height);
    if (opts_.center) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    setIcon();
    gtk_container_add(GTK_CONTAINER(window_), view_);
    g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
    // Keep the keyboard on the page whenever the window has the focus.
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       auto* v = static_cast<GtkWebView*>(self);
                       if (v->view_) gtk_widget_grab_focus(v->view_);
                       return FALSE;
                     }),
                     this);

    return probeEngine();
  }

  void bind(std::string name, std::function<void(const BridgeCall&)> handler) override {
    handlers_[name] = std::move(handler);
    std::vector<std::string> names;
    for (const auto& [n, _] : handlers_) names.push_back(n);
    webkit_user_content_manager_remove_all_scripts(ucm_);
    std::string shim = pageShim(names);
    WebKitUserScript* page = webkit_user_script_new(shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    WebKitUserScript* fwd =
        webkit_user_script_new_for_world(kForwarder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm_, page);
    webkit_user_content_manager_add_script(ucm_, fwd);
    webkit_user_script_unref(page);
    webkit_user_script_unref(fwd);
  }

  void navigate(std::string url) override {
    if (view_) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), url.c_str());
  }

  void setHtml(std::string html) override {
    // about:blank as the base: the page gets no origin of its own and no
    // access to anything the console stored.
    if (view_) webkit_web_view_load_html(WEBKIT_WEB_VIEW(view_), html.c_str(), "about:blank");
  }

  void dispatch(std::function<void()> fn) override { linux_detail::onGtkThread(std::move(fn)); }

  void terminate() override {
    dispatch([this] {
      quit_ = true;
      if (running_) gtk_main_quit();
    });
  }

  void run() override {
    if (quit_ || !window_) return;
    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(view_);
    running_ = true;
    gtk_main();
    running_ = false;
  }

  void raise() override {
    if (!window_) return;
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
  }

  void onPageGone(std::function<void()> fn) override { pageGone_ = std::move(fn); }
  void snapshotPng(std::function<void(std::string)> done) override {
    if (!view_) {
      done({});
      return;
    }
    auto* heap = new std::function<void(std::string)>(std::move(done));
    webkit_web_view_get_snapshot(
        WEBKIT_WEB_VIEW(view_), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          std::unique_ptr<std::function<void(std::string)>> cb(static_cast<std::function<void(std::string)>*>(p));
          std::string png;
          cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
          if (s) {
            cairo_surface_write_to_png_stream(
                s,
                [](void* out, const unsigned char* data, unsigned int len) {
                  static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), len);
                  return CAIRO_STATUS_SUCCESS;
                },
                &png);
            cairo_surface_destroy(s);
          }
          (*cb)(std::move(png));
        },
        heap);
  }

 private:
  void setIcon() {
    if (opts_.iconPng.empty()) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* pix = nullptr;
    if (gdk_pixbuf_loader_write(loader, opts_.iconPng.data(), opts_.iconPng.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr))
      pix = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pix) {
      GList* list = nullptr;
      for (int size : {16, 32, 64}) list = g_list_append(list, gdk_pixbuf_scale_simple(pix, size, size, GDK_INTERP_BILINEAR));
      gtk_window_set_icon_list(GTK_WINDOW(window_), list);
      g_list_free_full(list, g_object_unref);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }

  // Loads an empty page and waits until the engine's web process has drawn
  // it: the engine is missing pieces or cannot start otherwise.
  base::Status probeEngine() {
    Probe probe;
    probe_ = &probe;
    gulong loaded = g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer p) {
                                       if (ev == WEBKIT_LOAD_FINISHED) static_cast<Probe*>(p)->done = true;
                                     }),
                                     &probe);
    gulong failed = g_signal_connect(
        view_, "load-failed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError* err, gpointer p) -> gboolean {
          auto* pr = static_cast<Probe*>(p);
          pr->failed = true;
          pr->why = err ? err->message : "";
          return FALSE;
        }),
        &probe);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), "about:blank");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!probe.done && !probe.failed && std::chrono::steady_clock::now() < deadline) {
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(5000);
    }
    g_signal_handler_disconnect(view_, loaded);
    g_signal_handler_disconnect(view_, failed);
    probe_ = nullptr;
    if (probe.failed) return base::fail("浏览器组件无法启动：" + probe.why);
    if (!probe.done) return base::fail("浏览器组件无法启动：空白页 30 秒内没有加载完", base::ErrKind::Timeout);
    return base::ok();
  }

  static void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* res, gpointer self) {
    auto* v = static_cast<GtkWebView*>(self);
    JSCValue* value = webkit_javascript_result_get_js_value(res);
    if (!jsc_value_is_string(value)) return;
    gchar* raw = jsc_value_to_string(value);
    std::string text = raw ? raw : "";
    g_free(raw);
    if (text.size() > kMaxMessage) return;
    // [detail, origin] where detail = JSON [name, arg, token].
    auto outer = base::parseJson(text);
    if (!outer || !outer->is_array() || outer->size() != 2 || !(*outer)[0].is_string() || !(*outer)[1].is_string())
      return;
    auto inner = base::parseJson((*outer)[0].get<std::string>());
    if (!inner || !inner->is_array() || inner->size() != 3) return;
    for (const auto& x : *inner)
      if (!x.is_string()) return;
    BridgeCall call{(*inner)[0].get<std::string>(), (*inner)[1].get<std::string>(), (*outer)[1].get<std::string>(),
                    (*inner)[2].get<std::string>()};
    auto it = v->handlers_.find(call.name);
    if (it == v->handlers_.end()) return;
    base::runGuarded("页面接口", [&] { it->second(call); });
  }

  static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
    auto* v = static_cast<GtkWebView*>(self);
    if (!v->opts_.answerConfirm || webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_CONFIRM)
      return FALSE;
    webkit_script_dialog_confirm_set_confirmed(dialog, v->opts_.answerConfirm(webkit_script_dialog_get_message(dialog)));
    return TRUE;
  }

  static void onWebProcessGone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
    auto* v = static_cast<GtkWebView*>(self);
    if (v->probe_) {
      v->probe_->failed = true;
      v->probe_->why = "页面进程意外结束";
      return;
    }
    base::diagf("页面进程意外结束（原因 {}）", static_cast<int>(reason));
    if (v->pageGone_) v->pageGone_();
  }

  static void onDestroy(GtkWidget*, gpointer self) {
    auto* v = static_cast<GtkWebView*>(self);
    v->window_ = nullptr;
    v->view_ = nullptr;
    if (v->running_) gtk_main_quit();
    else v->quit_ = true;
  }

  WebViewOptions opts_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  std::map<std::string, std::function<void(const BridgeCall&)>> handlers_;
  std::function<void()> pageGone_;
  Probe* probe_ = nullptr;
  bool running_ = false;
  bool quit_ = false;
};

}  // namespace

}  // namespace platform

// The entry point of this module, looked up by the program when it opens a
// console window (see webview_loader.cpp). Returns the window, or null with
// the reason in *err.
extern "C" __attribute__((visibility("default"))) platform::WebView* hv_webview_create(const platform::WebViewOptions* opts,
                                                                                   base::Error* err) {
  auto view = std::make_unique<platform::GtkWebView>(*opts);
  if (auto s = view->init(); !s) {
    *err = s.error();
    return nullptr;
  }
  return view.release();
}
