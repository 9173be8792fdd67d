// The tray on a desktop: the icon in the notification area, its menu with the
// check item and hover texts, clicks, the taskbar's restart, and the session
// end taking the same path as "退出". These need a display (under Wine: an X
// server in DISPLAY); without one they are skipped.
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include "platform/windows/tray_menu.h"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/resources.h"
#include "platform/ui.h"
#include "platform/windows/control_pipe.h"
#include "platform/windows/tray_win.h"
#include "platform/windows/wide.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using namespace windows_detail;


// With a display, the taskbar may still be starting when the first tests
// run (Wine starts its desktop process beside them): wait for it a while.
bool haveTaskbar() {
  bool display = ::GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) > 0;
  for (int i = 0; i < (display ? 300 : 1); ++i) {
    if (::FindWindowW(L"Shell_TrayWnd", nullptr)) return true;
    ::Sleep(50);
  }
  return false;
}

// Waits for `cond` (the tray works on its own thread); false when it never held.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    ::Sleep(10);
  }
  return cond();
}

// A top-level window of this process with the class `cls`, visible ones only
// when asked.
HWND ownWindow(const wchar_t* cls, bool visible) {
  HWND h = nullptr;
  while ((h = ::FindWindowExW(nullptr, h, cls, nullptr))) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(h, &pid);
    if (pid == ::GetCurrentProcessId() && (!visible || ::IsWindowVisible(h))) return h;
  }
  return nullptr;
}

// The notification area holds our icon (modifying nothing succeeds only then).
bool iconShown(HWND tray) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = tray;
  nid.uID = kTrayIconId;
  return ::Shell_NotifyIconW(NIM_MODIFY, &nid);
}

std::wstring windowText(HWND h) {
  wchar_t buf[512];
  int n = ::GetWindowTextW(h, buf, 512);
  return std::wstring(buf, static_cast<std::size_t>(std::max(n, 0)));
}

struct MenuEntry {
  std::wstring title;
  bool separator = false, checked = false;
  bool operator==(const MenuEntry&) const = default;
};

std::vector<MenuEntry> readMenu(HMENU m) {
  std::vector<MenuEntry> out;
  for (int i = 0; i < ::GetMenuItemCount(m); ++i) {
    wchar_t text[256] = {};
    MENUITEMINFOW mii{};
    mii.cbSize = sizeof mii;
    mii.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_STRING;
    mii.dwTypeData = text;
    mii.cch = 256;
    ::GetMenuItemInfoW(m, static_cast<UINT>(i), TRUE, &mii);
    out.push_back({text, (mii.fType & MFT_SEPARATOR) != 0, (mii.fState & MFS_CHECKED) != 0});
  }
  return out;
}

// The width and height of an icon's image.
std::pair<int, int> iconSize(HICON icon) {
  ICONINFO info{};
  if (!::GetIconInfo(icon, &info)) return {0, 0};
  BITMAP bm{};
  ::GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bm, &bm);
  if (info.hbmColor) ::DeleteObject(info.hbmColor);
  if (info.hbmMask) ::DeleteObject(info.hbmMask);
  return {bm.bmWidth, info.hbmColor ? bm.bmHeight : bm.bmHeight / 2};
}

TEST(WinTrayIcon, MakesAnIconOfTheSizeAskedFor) {
  auto ico = resource("tray.ico");
  ASSERT_FALSE(ico.empty());
  for (int px : {16, 20, 24, 32, 48, 64}) {
    SCOPED_TRACE(px);
    HICON icon = iconFromIco(ico, px, px);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(iconSize(icon), std::make_pair(px, px));
    ::DestroyIcon(icon);
  }
}

TEST(WinTrayIcon, RefusesBytesThatAreNoIconFile) {
  auto good = resource("tray.ico");
  std::vector<std::uint8_t> ico(good.begin(), good.end());
  auto patched = [&](std::size_t at, std::vector<std::uint8_t> bytes) {
    auto copy = ico;
    std::copy(bytes.begin(), bytes.end(), copy.begin() + static_cast<std::ptrdiff_t>(at));
    return copy;
  };
  const std::size_t firstEntry = 6;
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"shorter than a header", {0, 0, 1, 0, 1}},
      {"a cursor file", patched(2, {2, 0})},
      {"no images", patched(4, {0, 0})},
      {"directory cut short", std::vector<std::uint8_t>(ico.begin(), ico.begin() + 6 + 16 * 3)},
      {"image beyond the end", patched(firstEntry + 12, {0xF0, 0xFF, 0xFF, 0x7F})},
      {"image longer than the file", patched(firstEntry + 8, {0xFF, 0xFF, 0xFF, 0x7F})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(iconFromIco(c.bytes, 16, 16), nullptr);
  }
}

class RunningTray {
 public:
  explicit RunningTray(TrayKind kind) : tray_(makeTray(kind)) {
    std::promise<void> ready;
    auto done = ready.get_future();
    thread_ = std::thread([this, &ready] {
      tray_->run(
          [this, &ready] {
            tray_->setIcon(resource("tray.ico"));
            tray_->setTooltip("吧台端 v1.7.14（后台运行中）");
            for (const auto& item : kMenu) tray_->add(item);
            tray_->onClick([this](int id) {
              std::lock_guard lk(mu_);
              clicks_.push_back(id);
            });
            ready.set_value();
          },
          [this] { ++exits_; });
    });
    done.wait();
    window_ = ownWindow(kTrayWindowClass, false);
  }
  ~RunningTray() {
    if (tray_) tray_->quit();
    join();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  Tray& tray() { return *tray_; }
  void destroy() { tray_.reset(); }
  HWND window() const { return window_; }
  int exits() const { return exits_; }
  std::vector<int> clicks() {
    std::lock_guard lk(mu_);
    return clicks_;
  }

  // Right-clicks the icon as the notification area reports it, and returns
  // the menu window that opens.
  HWND openMenu() {
    ::PostMessageW(window_, kTrayNotifyMessage, MAKEWPARAM(300, 300), MAKELPARAM(WM_CONTEXTMENU, kTrayIconId));
    HWND popup = nullptr;
    eventually([&] { return (popup = ownWindow(L"#32768", true)) != nullptr; });
    return popup;
  }

 private:
  std::unique_ptr<Tray> tray_;
  std::thread thread_;
  HWND window_ = nullptr;
  std::atomic<int> exits_{0};
  std::mutex mu_;
  std::vector<int> clicks_;
};

void press(HWND menu, WPARAM key) {
  ::PostMessageW(menu, WM_KEYDOWN, key, 0);
  ::PostMessageW(menu, WM_KEYUP, key, 0);
}

TEST(WinTray, ShowsTheIconAndItsMenuWithHoverTextsAndReportsClicks) {
  if (!haveTaskbar()) GTEST_SKIP() << "no taskbar (no display)";
  RunningTray t(TrayKind::Desktop);
  ASSERT_NE(t.window(), nullptr);
  ASSERT_TRUE(eventually([&] { return iconShown(t.window()); }));

  HWND popup = t.openMenu();
  ASSERT_NE(popup, nullptr) << "the menu did not open";
  auto menu = reinterpret_cast<HMENU>(::SendMessageW(popup, MN_GETHMENU, 0, 0));
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(readMenu(menu),
            (std::vector<MenuEntry>{{L"打开吧台界面"}, {L"", true}, {L"开机自动启动", false, true}, {L"退出"}}));

  // Highlighting an item shows its hover text beside the menu.
  press(popup, VK_DOWN);
  HWND hint = nullptr;
  ASSERT_TRUE(eventually([&] {
    hint = ownWindow(kMenuHintClass, true);
    return hint && windowText(hint) == L"查看并控制本店设备";
  })) << (hint ? toUtf8(windowText(hint)) : "no hover text shown");
  press(popup, VK_DOWN);  // the separator is skipped
  EXPECT_TRUE(eventually([&] {
    return windowText(hint) == L"关掉之后，吧台机重启就不再自动运行，按人数开关空调会失灵";
  })) << toUtf8(windowText(hint));

  press(popup, VK_RETURN);
  ASSERT_TRUE(eventually([&] { return t.clicks() == std::vector<int>{2}; }));
  EXPECT_TRUE(eventually([&] { return !::IsWindowVisible(hint); }));

  // The tick follows setChecked; Escape closes the menu without a click.
  t.tray().setChecked(2, false);
  popup = t.openMenu();
  ASSERT_NE(popup, nullptr);
  menu = reinterpret_cast<HMENU>(::SendMessageW(popup, MN_GETHMENU, 0, 0));
  EXPECT_FALSE(readMenu(menu).at(2).checked);
  press(popup, VK_ESCAPE);
  EXPECT_TRUE(eventually([&] { return ownWindow(L"#32768", true) == nullptr; }));
  EXPECT_EQ(t.clicks(), std::vector<int>{2});

  // Asked to quit from several threads at once: run() ends once, the icon goes.
  std::vector<std::thread> quitters;
  for (int i = 0; i < 3; ++i) quitters.emplace_back([&] { t.tray().quit(); });
  for (auto& q : quitters) q.join();
  t.join();
  EXPECT_EQ(t.exits(), 1);
  EXPECT_FALSE(iconShown(t.window()));
}

TEST(WinTray, PutsTheIconBackWhenTheTaskbarRestarts) {
  if (!haveTaskbar()) GTEST_SKIP() << "no taskbar (no display)";
  RunningTray t(TrayKind::Desktop);
  ASSERT_TRUE(eventually([&] { return iconShown(t.window()); }));
  // What a restarted taskbar looks like: our icon is gone and it says so.
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = t.window();
  nid.uID = kTrayIconId;
  ASSERT_TRUE(::Shell_NotifyIconW(NIM_DELETE, &nid));
  ASSERT_FALSE(iconShown(t.window()));
  ::SendMessageW(t.window(), ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(iconShown(t.window()));
}

TEST(WinTraySessionEnd, EndsRunAndAnswersOnlyOnceTheTrayIsGone) {
  if (!haveTaskbar()) GTEST_SKIP() << "no desktop (no display)";
  RunningTray t(TrayKind::Desktop);
  HWND h = t.window();
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(eventually([&] { return iconShown(h); }));

  EXPECT_EQ(::SendMessageW(h, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  // A session end that was called off changes nothing.
  ::SendMessageW(h, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
  EXPECT_EQ(t.exits(), 0);

  std::atomic<bool> answered{false};
  auto sender = std::async(std::launch::async, [&] {
    ::SendMessageW(h, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    answered = true;
  });
  t.join();  // run() returned: the shell now stops everything
  EXPECT_EQ(t.exits(), 1);
  EXPECT_FALSE(iconShown(h));
  // The system may end the process once the message is answered: not before
  // the shell is done with the tray.
  EXPECT_FALSE(answered);
  t.destroy();
  sender.get();
  EXPECT_TRUE(answered);
}

TEST(WinTray, TheHeadlessTrayOwnsNoWindow) {
  RunningTray t(TrayKind::Headless);
  EXPECT_EQ(t.window(), nullptr);
  ASSERT_EQ(controlRequest("icon", 10s), std::to_string(resource("tray.ico").size()));
}

}  // namespace
}  // namespace platform
