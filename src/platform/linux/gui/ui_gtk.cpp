// The GTK module: dialogs, DPI and the desktop tray, built as its own shared
// object and loaded by the program at run time (gui/gtk_module.h).
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cmath>
#include <mutex>
#include <string>

#include "base/log.h"
#include "platform/linux/gui/gtk_common.h"
#include "platform/linux/gui/gtk_module.h"
#include "platform/linux/gui/tray_appindicator.h"
#include "platform/sys.h"

namespace platform::linux_detail {

bool gtkAvailable() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    auto display = env("DISPLAY");
    auto wayland = env("WAYLAND_DISPLAY");
    if ((!display || display->empty()) && (!wayland || wayland->empty())) return;
    ok = gtk_init_check(nullptr, nullptr);
  });
  return ok;
}

void onGtkThread(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  // Always queued: the default context may not be owned by anyone yet.
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(p);
        (*f)();
        delete f;
        return G_SOURCE_REMOVE;
      },
      heap);
}

namespace {

// A StatusNotifier host is present on the session bus.
bool trayHostPresent() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    if (err) g_error_free(err);
    return false;
  }
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner",
                                            g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  bool present = false;
  if (r) {
    gboolean b = FALSE;
    g_variant_get(r, "(b)", &b);
    present = b;
    g_variant_unref(r);
  }
  if (err) g_error_free(err);
  g_object_unref(bus);
  return present;
}

Tray* makeDesktopTray() {
  if (!gtkAvailable()) {
    base::diag("没有图形界面（DISPLAY 未设置或无法连接），不显示托盘图标");
    return nullptr;
  }
  if (!trayHostPresent()) {
    base::diag("桌面没有托盘宿主（StatusNotifierWatcher），不显示托盘图标");
    return nullptr;
  }
  return new AppIndicatorTray();
}

int dialog(const char* title, const char* text, GtkMessageType type, GtkButtonsType buttons) {
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s", text);
  gtk_window_set_title(GTK_WINDOW(d), title);
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  gtk_window_present(GTK_WINDOW(d));
  int r = gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  while (gtk_events_pending()) gtk_main_iteration();
  return r;
}

void messageBoxGtk(const char* title, const char* text, bool error) {
  dialog(title, text, error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK);
}

bool askYesNoGtk(const char* title, const char* text) {
  return dialog(title, text, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO) == GTK_RESPONSE_YES;
}

int systemDpiGtk() {
  double res = gdk_screen_get_resolution(gdk_screen_get_default());
  if (res > 95) return static_cast<int>(std::lround(res));
  gint xft = 0;
  g_object_get(gtk_settings_get_default(), "gtk-xft-dpi", &xft, nullptr);
  if (xft > 0 && xft / 1024 > 95) return xft / 1024;
  return 96;
}

}  // namespace

}  // namespace platform::linux_detail

extern "C" __attribute__((visibility("default"))) const platform::linux_detail::GtkModule* hv_gtk_module() {
  using namespace platform::linux_detail;
  static const GtkModule m{.available = gtkAvailable,
                           .makeTray = makeDesktopTray,
                           .messageBox = messageBoxGtk,
                           .askYesNo = askYesNoGtk,
                           .systemDpi = systemDpiGtk};
  return &m;
}
