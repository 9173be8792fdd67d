// Notification-area icon and message boxes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace platform {

struct TrayItem {
  std::string title;
  std::string tip;  // hover text
  bool separator = false;
  bool check = false;
  bool checked = false;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Blocks for the life of the tray: calls onReady once the tray is up, and
  // onExit once quit() was asked (or the tray host ended), then returns.
  virtual void run(std::function<void()> onReady, std::function<void()> onExit) = 0;
  // The following may be called from any thread once onReady ran.
  virtual void setIcon(std::span<const std::uint8_t> ico) = 0;
  virtual void setTooltip(std::string_view text) = 0;
  virtual int add(const TrayItem& item) = 0;  // returns the item's id
  virtual void setChecked(int id, bool checked) = 0;
  virtual void onClick(std::function<void(int id)> handler) = 0;
  // Ends run(); any number of calls, from any thread, act once.
  virtual void quit() = 0;
};

enum class TrayKind {
  Desktop,   // a real notification-area icon where a tray host exists
  Headless,  // no icon; controlled through a local socket
};

// Creates the tray. With Desktop and no tray host (or no display), falls back
// to Headless and writes one diagnostic line.
std::unique_ptr<Tray> makeTray(TrayKind kind);

enum class Icon { Error, Question };
void messageBox(std::string_view title, std::string_view text, Icon icon);
// False when the user says no or the box cannot be shown.
bool askYesNo(std::string_view title, std::string_view text);

// Screen resolution in dots per inch; 96 when it cannot be read.
int systemDpi();

}  // namespace platform
