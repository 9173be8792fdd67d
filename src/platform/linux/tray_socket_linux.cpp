#include "platform/linux/tray_socket_linux.h"

#include "base/log.h"
#include "platform/tray_control.h"

namespace platform::linux_detail {

void SocketTray::run(std::function<void()> onReady, std::function<void()> onExit) {
  auto dir = socketDir();
  if (dir.empty() || !server_.start(dir / "tray.sock", [this](const std::string& l) { return handle(l); }))
    base::diag("托盘控制通道未启动（没有可用的运行目录）");
  if (onReady) onReady();
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return quit_; });
  }
  server_.stop();
  if (onExit) onExit();
}

void SocketTray::setIcon(std::span<const std::uint8_t> ico) {
  std::lock_guard lk(mu_);
  iconBytes_ = ico.size();
}

void SocketTray::setTooltip(std::string_view text) {
  std::lock_guard lk(mu_);
  tooltip_ = text;
}

int SocketTray::add(const TrayItem& item) {
  std::lock_guard lk(mu_);
  items_.push_back(item);
  return static_cast<int>(items_.size() - 1);
}

void SocketTray::setChecked(int id, bool checked) {
  std::lock_guard lk(mu_);
  if (id >= 0 && static_cast<std::size_t>(id) < items_.size()) items_[static_cast<std::size_t>(id)].checked = checked;
}

void SocketTray::onClick(std::function<void(int id)> handler) {
  std::lock_guard lk(mu_);
  click_ = std::move(handler);
}

void SocketTray::quit() {
  {
    std::lock_guard lk(mu_);
    quit_ = true;
  }
  cv_.notify_all();
}

std::string SocketTray::handle(const std::string& line) {
  std::unique_lock lk(mu_);
  auto reply = trayControlReply(line, items_, tooltip_, iconBytes_);
  if (reply.click) {
    auto handler = click_;
    lk.unlock();
    if (handler) handler(*reply.click);
  }
  return reply.text;
}

}  // namespace platform::linux_detail
