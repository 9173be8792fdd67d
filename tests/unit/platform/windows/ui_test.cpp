// Message boxes and the screen's DPI.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/ui.h"

namespace platform {
namespace {

// Whether this process has a desktop to show windows on (Wine without a
// display has none: its top-level windows cannot be created).
bool haveDesktop() {
  HWND h = ::CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                             ::GetModuleHandleW(nullptr), nullptr);
  if (!h) return false;
  ::DestroyWindow(h);
  return true;
}

TEST(WinUi, SystemDpiIsNeverBelow96) {
  // The console window's size is computed from it: 1280 × 820 at the least.
  EXPECT_GE(systemDpi(), 96);
}

TEST(WinUi, BoxesThatCannotBeShownReturnAtOnceAsNo) {
  if (haveDesktop()) GTEST_SKIP() << "a desktop exists: a box would wait for a click";
  // A window process without a desktop must end with its message in the log,
  // not wait for ever.
  testing::internal::CaptureStderr();
  messageBox("吧台端无法启动", "未检测到 Microsoft Edge WebView2 运行时。", Icon::Error);
  bool yes = askYesNo("吧台端无法启动", "是否现在自动安装？");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(yes);
  EXPECT_NE(log.find("[吧台端无法启动] 未检测到 Microsoft Edge WebView2 运行时。"), std::string::npos) << log;
  EXPECT_NE(log.find("[吧台端无法启动] 是否现在自动安装？"), std::string::npos) << log;
  EXPECT_NE(log.find("按“否”处理"), std::string::npos) << log;
}

}  // namespace
}  // namespace platform
