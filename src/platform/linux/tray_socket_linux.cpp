#include "platform/linux/tray_socket_linux.h"

#include <charconv>

#include "base/json.h"
#include "base/log.h"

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
  if (line == "items") {
    base::ordered_json arr = base::ordered_json::array();
    for (std::size_t i = 0; i < items_.size(); ++i) {
      const auto& it = items_[i];
      arr.push_back({{"id", i}, {"title", it.title}, {"tip", it.tip}, {"separator", it.separator},
                     {"check", it.check}, {"checked", it.checked}});
    }
    return base::dumpJson(arr) + "\n";
  }
  if (line == "tooltip") return tooltip_ + "\n";
  if (line == "icon") return std::to_string(iconBytes_) + "\n";
  if (line.starts_with("click ")) {
    int id = -1;
    auto s = std::string_view(line).substr(6);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
    if (ec != std::errc() || p != s.data() + s.size() || id < 0 || static_cast<std::size_t>(id) >= items_.size() ||
        items_[static_cast<std::size_t>(id)].separator)
      return "error\n";
    auto handler = click_;
    lk.unlock();
    if (handler) handler(id);
    return "ok\n";
  }
  return "error\n";
}

}  // namespace platform::linux_detail
