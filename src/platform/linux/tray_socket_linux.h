// The tray without an icon: the same menu, driven through a local socket
// ("items", "tooltip", "click <id>"). Used with --headless and wherever no
// tray host exists.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/linux/unix_socket.h"
#include "platform/ui.h"

namespace platform::linux_detail {

class SocketTray final : public Tray {
 public:
  void run(std::function<void()> onReady, std::function<void()> onExit) override;
  void setIcon(std::span<const std::uint8_t> ico) override;
  void setTooltip(std::string_view text) override;
  int add(const TrayItem& item) override;
  void setChecked(int id, bool checked) override;
  void onClick(std::function<void(int id)> handler) override;
  void quit() override;

 private:
  std::string handle(const std::string& line);

  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  std::vector<TrayItem> items_;
  std::string tooltip_;
  std::size_t iconBytes_ = 0;
  std::function<void(int)> click_;
  LineServer server_;
};

}  // namespace platform::linux_detail
