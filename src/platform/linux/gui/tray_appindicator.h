#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ui.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _AppIndicator AppIndicator;

namespace platform::linux_detail {

// A StatusNotifier icon with a GTK menu (desktop sessions).
class AppIndicatorTray final : public Tray {
 public:
  AppIndicatorTray();
  ~AppIndicatorTray() override;
  void run(std::function<void()> onReady, std::function<void()> onExit) override;
  void setIcon(std::span<const std::uint8_t> ico) override;
  void setTooltip(std::string_view text) override;
  int add(const TrayItem& item) override;
  void setChecked(int id, bool checked) override;
  void onClick(std::function<void(int id)> handler) override;
  void quit() override;

  void clicked(int id);

 private:
  AppIndicator* ind_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<GtkWidget*> items_;
  std::mutex mu_;
  std::function<void(int)> click_;
  std::atomic<bool> quit_{false};
  bool quitQueued_ = false;
  int suppress_ = 0;  // set while we change a check item ourselves
};

}  // namespace platform::linux_detail
