#include "platform/linux/gui/tray_appindicator.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstring>

#include "platform/files.h"
#include "platform/linux/gui/gtk_common.h"
#include "platform/linux/unix_socket.h"
#include "platform/sys.h"

namespace platform::linux_detail {

namespace {

struct ItemRef {
  AppIndicatorTray* tray;
  int id;
};

// The PNG image of the ICO entry closest to 64 pixels (our ICO files carry PNG
// entries); empty when there is none.
std::string pickPng(std::span<const std::uint8_t> ico) {
  if (ico.size() < 6) return {};
  auto u16 = [&](std::size_t o) { return static_cast<unsigned>(ico[o] | (ico[o + 1] << 8)); };
  auto u32 = [&](std::size_t o) {
    return static_cast<std::size_t>(ico[o]) | (static_cast<std::size_t>(ico[o + 1]) << 8) |
           (static_cast<std::size_t>(ico[o + 2]) << 16) | (static_cast<std::size_t>(ico[o + 3]) << 24);
  };
  unsigned count = u16(4);
  std::string best;
  int bestScore = 1 << 30;
  for (unsigned i = 0; i < count; ++i) {
    std::size_t e = 6 + 16 * static_cast<std::size_t>(i);
    if (e + 16 > ico.size()) break;
    int w = ico[e] ? ico[e] : 256;
    std::size_t len = u32(e + 8), off = u32(e + 12);
    if (off > ico.size() || len > ico.size() - off || len < 8) continue;
    if (std::memcmp(ico.data() + off, "\x89PNG", 4) != 0) continue;
    int score = std::abs(w - 64);
    if (score < bestScore) {
      bestScore = score;
      best.assign(reinterpret_cast<const char*>(ico.data() + off), len);
    }
  }
  return best;
}

}  // namespace

AppIndicatorTray::AppIndicatorTray() { menu_ = gtk_menu_new(); }

AppIndicatorTray::~AppIndicatorTray() {
  if (ind_) g_object_unref(ind_);
}

void AppIndicatorTray::run(std::function<void()> onReady, std::function<void()> onExit) {
  ind_ = app_indicator_new(names().program.c_str(), "computer", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_menu(ind_, GTK_MENU(menu_));
  app_indicator_set_status(ind_, APP_INDICATOR_STATUS_ACTIVE);
  if (onReady) onReady();
  gtk_widget_show_all(menu_);
  if (!quit_) gtk_main();
  app_indicator_set_status(ind_, APP_INDICATOR_STATUS_PASSIVE);
  if (onExit) onExit();
}

void AppIndicatorTray::setIcon(std::span<const std::uint8_t> ico) {
  std::string png = pickPng(ico);
  auto dir = socketDir();
  if (png.empty() || dir.empty()) return;
  auto path = dir / "tray-icon.png";
  if (!platform::writeFileAtomic(path, png, std::filesystem::perms(0600))) return;
  onGtkThread([this, p = path.string()] { app_indicator_set_icon_full(ind_, p.c_str(), "吧台端"); });
}

void AppIndicatorTray::setTooltip(std::string_view text) {
  onGtkThread([this, t = std::string(text)] { app_indicator_set_title(ind_, t.c_str()); });
}

int AppIndicatorTray::add(const TrayItem& item) {
  GtkWidget* w;
  if (item.separator) {
    w = gtk_separator_menu_item_new();
  } else if (item.check) {
    w = gtk_check_menu_item_new_with_label(item.title.c_str());
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
  } else {
    w = gtk_menu_item_new_with_label(item.title.c_str());
  }
  if (!item.tip.empty()) gtk_widget_set_tooltip_text(w, item.tip.c_str());
  int id = static_cast<int>(items_.size());
  items_.push_back(w);
  if (!item.separator) {
    auto* ref = new ItemRef{this, id};
    g_signal_connect_data(
        w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
          auto* r = static_cast<ItemRef*>(p);
          r->tray->clicked(r->id);
        }),
        ref, [](gpointer p, GClosure*) { delete static_cast<ItemRef*>(p); }, GConnectFlags(0));
  }
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
  gtk_widget_show(w);
  return id;
}

void AppIndicatorTray::clicked(int id) {
  if (suppress_) return;
  std::function<void(int)> h;
  {
    std::lock_guard lk(mu_);
    h = click_;
  }
  if (h) h(id);
}

void AppIndicatorTray::setChecked(int id, bool checked) {
  onGtkThread([this, id, checked] {
    if (id < 0 || static_cast<std::size_t>(id) >= items_.size()) return;
    GtkWidget* w = items_[static_cast<std::size_t>(id)];
    if (!GTK_IS_CHECK_MENU_ITEM(w)) return;
    ++suppress_;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), checked);
    --suppress_;
  });
}

void AppIndicatorTray::onClick(std::function<void(int id)> handler) {
  std::lock_guard lk(mu_);
  click_ = std::move(handler);
}

void AppIndicatorTray::quit() {
  if (quit_.exchange(true)) return;
  onGtkThread([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

}  // namespace platform::linux_detail
