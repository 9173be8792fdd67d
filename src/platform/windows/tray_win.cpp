// Windows backend: the tray. A hidden top-level window on a thread of its
// own carries the notification-area icon and its menu, and hears the session
// end. Without a desktop (or when asked) there is no icon: the same menu is
// driven through the per-user control pipe.
#include <windows.h>

#include <shellapi.h>
#include <windowsx.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/tasks.h"
#include "platform/ui.h"
#include "platform/windows/control_pipe.h"
#include "platform/windows/tray_win.h"

#include "platform/tray_control.h"
#include "platform/windows/ui_win.h"
#include "platform/windows/wide.h"

namespace platform {

namespace windows_detail {

// The file's directory entries carry offsets where the resource form that
// LookupIconIdFromDirectoryEx reads carries ids: build that form, with the
// entry's index + 1 as its id.
HICON iconFromIco(std::span<const std::uint8_t> ico, int cx, int cy) {
  auto u16 = [&](std::size_t o) { return static_cast<unsigned>(ico[o] | (ico[o + 1] << 8)); };
  auto u32 = [&](std::size_t o) {
    return static_cast<std::size_t>(ico[o]) | (static_cast<std::size_t>(ico[o + 1]) << 8) |
           (static_cast<std::size_t>(ico[o + 2]) << 16) | (static_cast<std::size_t>(ico[o + 3]) << 24);
  };
  if (ico.size() < 6 || u16(0) != 0 || u16(2) != 1) return nullptr;
  const unsigned count = u16(4);
  if (count == 0 || ico.size() < 6 + 16 * static_cast<std::size_t>(count)) return nullptr;
  std::vector<BYTE> dir(6 + 14 * static_cast<std::size_t>(count));
  std::copy_n(ico.begin(), 6, dir.begin());
  for (unsigned i = 0; i < count; ++i) {
    std::size_t e = 6 + 16 * static_cast<std::size_t>(i), r = 6 + 14 * static_cast<std::size_t>(i);
    std::size_t len = u32(e + 8), off = u32(e + 12);
    if (off > ico.size() || len > ico.size() - off) return nullptr;
    std::copy_n(ico.begin() + static_cast<std::ptrdiff_t>(e), 12, dir.begin() + static_cast<std::ptrdiff_t>(r));
    dir[r + 12] = static_cast<BYTE>((i + 1) & 0xFF);
    dir[r + 13] = static_cast<BYTE>((i + 1) >> 8);
  }
  int id = ::LookupIconIdFromDirectoryEx(dir.data(), TRUE, cx, cy, LR_DEFAULTCOLOR);
  if (id <= 0 || static_cast<unsigned>(id) > count) return nullptr;
  std::size_t e = 6 + 16 * static_cast<std::size_t>(id - 1);
  return ::CreateIconFromResourceEx(const_cast<BYTE*>(ico.data() + u32(e + 12)), static_cast<DWORD>(u32(e + 8)), TRUE,
                                    0x00030000, cx, cy, LR_DEFAULTCOLOR);
}

}  // namespace windows_detail

using namespace windows_detail;

namespace {

constexpr UINT kMsgQuit = WM_APP + 2;
constexpr UINT kMsgStop = WM_APP + 3;  // the tray object goes
constexpr UINT kMsgIcon = WM_APP + 4;
constexpr UINT kMsgTip = WM_APP + 5;
constexpr UINT kMsgChecked = WM_APP + 6;  // wParam: item id, lParam: ticked
constexpr UINT_PTR kRetryTimer = 1;
// A busy taskbar (at logon) may refuse the icon for a while: retry every two
// seconds for a minute; a restarted taskbar announces itself anyway.
constexpr UINT kRetryEveryMs = 2000;
constexpr int kRetries = 30;
// After a session end is announced the system may end the process once the
// window answers; it answers when the shell has stopped everything (it ends
// the process itself when that overruns), or after this long.
constexpr auto kEndSessionWait = std::chrono::seconds(30);
// Widest hover text, in pixels at 96 DPI.
constexpr int kHintWidth = 320;

HINSTANCE self() {
  return ::GetModuleHandleW(nullptr);
}

// A menu title shown as written: '&' would otherwise mark a mnemonic.
std::wstring menuText(std::string_view s) {
  std::wstring out;
  for (wchar_t c : displayText(s)) {
    out += c;
    if (c == L'&') out += L'&';
  }
  return out;
}

// Copies at most `cap - 1` UTF-16 units, not splitting a surrogate pair.
void copyTruncated(const std::wstring& s, wchar_t* dst, std::size_t cap) {
  std::size_t n = std::min(s.size(), cap - 1);
  if (n > 0 && n < s.size() && IS_HIGH_SURROGATE(s[n - 1])) --n;
  s.copy(dst, n);
  dst[n] = L'\0';
}

LRESULT CALLBACK trayProc(HWND h, UINT msg, WPARAM w, LPARAM l);
LRESULT CALLBACK hintProc(HWND h, UINT msg, WPARAM w, LPARAM l);

void registerClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASSEXW tray{};
    tray.cbSize = sizeof tray;
    tray.lpfnWndProc = trayProc;
    tray.hInstance = self();
    tray.lpszClassName = kTrayWindowClass;
    ::RegisterClassExW(&tray);
    WNDCLASSEXW hint{};
    hint.cbSize = sizeof hint;
    hint.style = CS_DROPSHADOW;
    hint.lpfnWndProc = hintProc;
    hint.hInstance = self();
    hint.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    hint.lpszClassName = kMenuHintClass;
    ::RegisterClassExW(&hint);
  });
}

HWND createTrayWindow(void* owner) {
  registerClasses();
  // Top-level (not message-only): only those hear the session end and the
  // taskbar's restart. Never shown.
  return ::CreateWindowExW(WS_EX_TOOLWINDOW, kTrayWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, self(),
                           owner);
}

class WinTray final : public Tray {
 public:
  // desktop: show the icon; window: there is a desktop to create the hidden
  // window on (no window: no session-end notice, which then cannot come).
  WinTray(bool desktop, bool window) : desktop_(desktop), window_(window) {}
  ~WinTray() override;

  void run(std::function<void()> onReady, std::function<void()> onExit) override;
  void setIcon(std::span<const std::uint8_t> ico) override;
  void setTooltip(std::string_view text) override;
  int add(const TrayItem& item) override;
  void setChecked(int id, bool checked) override;
  void onClick(std::function<void(int id)> handler) override;
  void quit() override;

  LRESULT windowMessage(HWND h, UINT msg, WPARAM w, LPARAM l);

 private:
  void uiThread();
  // Posts to the window while it exists; false when it does not.
  bool post(UINT msg, WPARAM w = 0, LPARAM l = 0);
  void markEnded();
  bool quitting();
  void clicked(int id);
  std::string handleLine(const std::string& line);

  // UI thread only.
  NOTIFYICONDATAW iconData(UINT flags);
  void addIcon();
  void removeIcon();
  void updateIcon();
  void loadIcon();
  void showMenu(POINT at);
  void menuSelect(WPARAM w, LPARAM l);
  void showHint(const std::wstring& text, const RECT& item);
  void hideHint();
  void endSession();

  const bool desktop_, window_;
  std::thread ui_;
  PipeLineServer server_;

  std::mutex mu_;
  std::condition_variable cv_;
  HWND hwnd_ = nullptr;  // set by the UI thread; posts hold mu_
  bool uiStarted_ = false;
  bool quitAsked_ = false;
  bool ended_ = false;     // run() may return
  bool released_ = false;  // the tray object is going: a session end may go on
  std::vector<TrayItem> items_;
  std::string tooltip_;
  std::vector<std::uint8_t> ico_;
  std::function<void(int)> click_;

  // UI thread only.
  UINT taskbarCreated_ = 0;
  bool added_ = false;  // the taskbar shows the icon
  bool sent_ = false;   // an add was asked for since the last delete
  bool gone_ = false;   // quit or session end: no icon from now on
  bool v4_ = false, waitingShown_ = false;
  int retries_ = 0;
  HICON icon_ = nullptr;
  bool ownIcon_ = false;
  HMENU menu_ = nullptr;  // the menu being shown
  HWND hint_ = nullptr;
  HFONT hintFont_ = nullptr;
};

LRESULT CALLBACK trayProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(l);
    ::SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  if (auto* t = reinterpret_cast<WinTray*>(::GetWindowLongPtrW(h, GWLP_USERDATA)))
    return t->windowMessage(h, msg, w, l);
  return ::DefWindowProcW(h, msg, w, l);
}

LRESULT CALLBACK hintProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  switch (msg) {
    case WM_NCCREATE:
      ::SetWindowLongPtrW(h, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams));
      break;
    case WM_MOUSEACTIVATE:
      return MA_NOACTIVATE;
    case WM_NCHITTEST:
      return HTTRANSPARENT;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = ::BeginPaint(h, &ps);
      RECT rc;
      ::GetClientRect(h, &rc);
      ::FillRect(dc, &rc, ::GetSysColorBrush(COLOR_INFOBK));
      auto font = reinterpret_cast<HFONT>(::GetWindowLongPtrW(h, GWLP_USERDATA));
      HGDIOBJ old = font ? ::SelectObject(dc, font) : nullptr;
      ::SetBkMode(dc, TRANSPARENT);
      ::SetTextColor(dc, ::GetSysColor(COLOR_INFOTEXT));
      wchar_t text[512];
      int n = ::GetWindowTextW(h, text, 512);
      int pad = ::MulDiv(6, systemDpi(), 96);
      ::InflateRect(&rc, -pad, -pad);
      ::DrawTextW(dc, text, n, &rc, DT_WORDBREAK | DT_NOPREFIX);
      if (old) ::SelectObject(dc, old);
      ::EndPaint(h, &ps);
      return 0;
    }
  }
  return ::DefWindowProcW(h, msg, w, l);
}

WinTray::~WinTray() {
  {
    std::lock_guard lk(mu_);
    released_ = true;
    if (hwnd_) ::PostMessageW(hwnd_, kMsgStop, 0, 0);
  }
  cv_.notify_all();
  if (ui_.joinable()) ui_.join();
  server_.stop();
}

void WinTray::run(std::function<void()> onReady, std::function<void()> onExit) {
  // Without the icon, the menu is there for the control pipe.
  auto servePipe = [this] {
    if (auto s = server_.start(controlPipeName(), [this](const std::string& l) { return handleLine(l); }); !s)
      base::diagf("托盘控制通道未启动：{}", s.error().message);
  };
  if (!desktop_) servePipe();
  if (window_) {
    ui_ = std::thread([this] { uiThread(); });
    bool noIconWindow;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return uiStarted_; });
      noIconWindow = desktop_ && !hwnd_;
    }
    if (noIconWindow) servePipe();
  }
  if (onReady) onReady();
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return ended_; });
  }
  server_.stop();
  if (onExit) onExit();
}

void WinTray::uiThread() {
  HWND h = createTrayWindow(this);
  DWORD err = ::GetLastError();
  bool quitFirst;
  {
    std::lock_guard lk(mu_);
    hwnd_ = h;
    uiStarted_ = true;
    quitFirst = quitAsked_;
  }
  cv_.notify_all();
  if (!h) {
    base::diag(
        winError(desktop_ ? "托盘窗口无法创建，不显示托盘图标" : "无法创建接收注销和关机通知的窗口", err).message);
    return;
  }
  // The taskbar's restart (Explorer crashed or was restarted) reaches a
  // program started as administrator too.
  taskbarCreated_ = ::RegisterWindowMessageW(L"TaskbarCreated");
  ::ChangeWindowMessageFilterEx(h, taskbarCreated_, MSGFLT_ALLOW, nullptr);
  ::ChangeWindowMessageFilterEx(h, kTrayNotifyMessage, MSGFLT_ALLOW, nullptr);
  if (desktop_ && !quitFirst) addIcon();
  MSG m;
  while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&m);
    ::DispatchMessageW(&m);
  }
}

bool WinTray::post(UINT msg, WPARAM w, LPARAM l) {
  std::lock_guard lk(mu_);
  return hwnd_ && ::PostMessageW(hwnd_, msg, w, l);
}

void WinTray::markEnded() {
  {
    std::lock_guard lk(mu_);
    quitAsked_ = true;
    ended_ = true;
  }
  cv_.notify_all();
}

bool WinTray::quitting() {
  std::lock_guard lk(mu_);
  return quitAsked_;
}

void WinTray::setIcon(std::span<const std::uint8_t> ico) {
  {
    std::lock_guard lk(mu_);
    ico_.assign(ico.begin(), ico.end());
  }
  if (desktop_) post(kMsgIcon);
}

void WinTray::setTooltip(std::string_view text) {
  {
    std::lock_guard lk(mu_);
    tooltip_ = text;
  }
  if (desktop_) post(kMsgTip);
}

int WinTray::add(const TrayItem& item) {
  std::lock_guard lk(mu_);
  items_.push_back(item);
  return static_cast<int>(items_.size() - 1);
}

void WinTray::setChecked(int id, bool checked) {
  {
    std::lock_guard lk(mu_);
    if (id < 0 || static_cast<std::size_t>(id) >= items_.size()) return;
    items_[static_cast<std::size_t>(id)].checked = checked;
  }
  if (desktop_) post(kMsgChecked, static_cast<WPARAM>(id), checked ? 1 : 0);
}

void WinTray::onClick(std::function<void(int id)> handler) {
  std::lock_guard lk(mu_);
  click_ = std::move(handler);
}

void WinTray::quit() {
  {
    std::lock_guard lk(mu_);
    if (quitAsked_) return;
    quitAsked_ = true;
    // The window takes the icon away first; without one there is nothing to wait for.
    if (hwnd_ && ::PostMessageW(hwnd_, kMsgQuit, 0, 0)) return;
    ended_ = true;
  }
  cv_.notify_all();
}

void WinTray::clicked(int id) {
  std::function<void(int)> handler;
  {
    std::lock_guard lk(mu_);
    handler = click_;
  }
  // Nothing may unwind through the system's frames of a window procedure.
  if (handler) base::runGuarded("托盘菜单", [&] { handler(id); });
}

std::string WinTray::handleLine(const std::string& line) {
  std::unique_lock lk(mu_);
  auto reply = trayControlReply(line, items_, tooltip_, ico_.size());
  lk.unlock();
  if (reply.click) clicked(*reply.click);
  return reply.text;
}

LRESULT WinTray::windowMessage(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == taskbarCreated_ && taskbarCreated_ != 0) {
    // A new taskbar knows nothing of our icon.
    added_ = sent_ = false;
    retries_ = 0;
    if (desktop_ && !quitting()) addIcon();
    return 0;
  }
  switch (msg) {
    case kTrayNotifyMessage:
      switch (LOWORD(l)) {
        case WM_CONTEXTMENU:
        case NIN_SELECT:
        case NIN_KEYSELECT:
          showMenu(v4_ ? POINT{GET_X_LPARAM(w), GET_Y_LPARAM(w)} : POINT{});
          break;
        case WM_RBUTTONUP:
        case WM_LBUTTONUP:
          if (!v4_) showMenu(POINT{});
          break;
      }
      return 0;
    case WM_MENUSELECT:
      menuSelect(w, l);
      return 0;
    case WM_EXITMENULOOP:
      hideHint();
      return 0;
    case WM_TIMER:
      if (w == kRetryTimer) {
        ::KillTimer(h, kRetryTimer);
        if (!added_ && !quitting()) addIcon();
      }
      return 0;
    case kMsgIcon:
      loadIcon();
      updateIcon();
      return 0;
    case kMsgTip:
      updateIcon();
      return 0;
    case kMsgChecked:
      if (menu_) ::CheckMenuItem(menu_, static_cast<UINT>(w) + 1, MF_BYCOMMAND | (l ? MF_CHECKED : MF_UNCHECKED));
      return 0;
    case kMsgQuit:
      if (menu_) ::EndMenu();
      gone_ = true;
      removeIcon();
      markEnded();
      return 0;
    case kMsgStop:
      if (menu_) {
        // Destroy the window once the menu's own loop has returned.
        ::EndMenu();
        ::PostMessageW(h, kMsgStop, 0, 0);
        return 0;
      }
      ::DestroyWindow(h);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;  // at once: the shutdown itself follows on WM_ENDSESSION
    case WM_ENDSESSION:
      if (w) endSession();
      return 0;
    case WM_DESTROY: {
      gone_ = true;
      removeIcon();
      if (hint_) ::DestroyWindow(hint_);
      hint_ = nullptr;
      if (hintFont_) ::DeleteObject(hintFont_);
      hintFont_ = nullptr;
      if (icon_ && ownIcon_) ::DestroyIcon(icon_);
      icon_ = nullptr;
      std::lock_guard lk(mu_);
      hwnd_ = nullptr;
      ::PostQuitMessage(0);
      return 0;
    }
  }
  return ::DefWindowProcW(h, msg, w, l);
}

NOTIFYICONDATAW WinTray::iconData(UINT flags) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd_;
  nid.uID = kTrayIconId;
  nid.uFlags = flags;
  if (flags & NIF_MESSAGE) nid.uCallbackMessage = kTrayNotifyMessage;
  if (flags & NIF_ICON) nid.hIcon = icon_;
  if (flags & NIF_TIP) {
    std::string tip;
    {
      std::lock_guard lk(mu_);
      tip = tooltip_;
    }
    copyTruncated(displayText(tip), nid.szTip, std::size(nid.szTip));
  }
  return nid;
}

void WinTray::loadIcon() {
  std::vector<std::uint8_t> ico;
  {
    std::lock_guard lk(mu_);
    ico = ico_;
  }
  const int cx = ::GetSystemMetrics(SM_CXSMICON), cy = ::GetSystemMetrics(SM_CYSMICON);
  HICON next = nullptr;
  bool own = true;
  if (!ico.empty()) {
    next = iconFromIco(ico, cx, cy);
    if (!next) base::diag("托盘图标图像无法读取，沿用原来的图标");
  } else if (!icon_) {
    // Until the caller gives its image: the program's own icon.
    next = static_cast<HICON>(::LoadImageW(self(), MAKEINTRESOURCEW(2), IMAGE_ICON, cx, cy, LR_DEFAULTCOLOR));
    if (!next) {
      next = ::LoadIconW(nullptr, IDI_APPLICATION);
      own = false;
    }
  }
  if (!next) return;
  if (icon_ && ownIcon_) ::DestroyIcon(icon_);
  icon_ = next;
  ownIcon_ = own;
}

void WinTray::addIcon() {
  if (added_ || gone_) return;
  if (!::FindWindowW(L"Shell_TrayWnd", nullptr)) {
    // No taskbar yet (Explorer starting or restarting): it announces itself.
    if (!waitingShown_) base::diag("任务栏还没有出现，等它出现后再显示托盘图标");
    waitingShown_ = true;
    return;
  }
  loadIcon();
  auto nid = iconData(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
  sent_ = true;
  // An add that timed out may have gone through all the same.
  bool ok = ::Shell_NotifyIconW(NIM_ADD, &nid) || ::Shell_NotifyIconW(NIM_MODIFY, &nid);
  if (ok) {
    nid.uVersion = NOTIFYICON_VERSION_4;
    v4_ = ::Shell_NotifyIconW(NIM_SETVERSION, &nid);
  }
  if (gone_) {
    // The session ended while the taskbar took its time: messages sent to
    // the window are handled while these calls wait. Take the icon away.
    sent_ = true;
    removeIcon();
    return;
  }
  if (ok) {
    added_ = true;
    if (retries_ > 0 || waitingShown_) base::diag("托盘图标已显示");
    retries_ = 0;
    waitingShown_ = false;
    return;
  }
  if (retries_ == 0) base::diag("托盘图标暂时加不上，稍后重试");
  if (++retries_ <= kRetries) {
    ::SetTimer(hwnd_, kRetryTimer, kRetryEveryMs, nullptr);
  } else {
    base::diag("托盘图标一直加不上；任务栏重新启动时再试");
    retries_ = 0;
  }
}

void WinTray::removeIcon() {
  ::KillTimer(hwnd_, kRetryTimer);
  added_ = false;
  if (!sent_) return;
  sent_ = false;
  auto nid = iconData(0);
  ::Shell_NotifyIconW(NIM_DELETE, &nid);
}

void WinTray::updateIcon() {
  if (!added_) return;
  auto nid = iconData(NIF_ICON | NIF_TIP | NIF_SHOWTIP);
  if (!::Shell_NotifyIconW(NIM_MODIFY, &nid)) {
    // The taskbar lost it (restarted before telling us): add it again.
    added_ = false;
    addIcon();
  }
}

void WinTray::showMenu(POINT at) {
  if (menu_ || quitting()) return;  // already open, or going
  std::vector<TrayItem> items;
  {
    std::lock_guard lk(mu_);
    items = items_;
  }
  if (items.empty()) return;
  HMENU m = ::CreatePopupMenu();
  if (!m) return;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    const UINT cmd = static_cast<UINT>(i + 1);  // 0 means "nothing chosen"
    if (it.separator) {
      ::AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    ::AppendMenuW(m, MF_STRING, cmd, menuText(it.title).c_str());
    if (it.check) ::CheckMenuItem(m, cmd, MF_BYCOMMAND | (it.checked ? MF_CHECKED : MF_UNCHECKED));
  }
  if (at.x == 0 && at.y == 0) ::GetCursorPos(&at);
  // The menu closes when the user clicks elsewhere only if our window is in
  // front; the posted message makes a second opening work (KB135788).
  ::SetForegroundWindow(hwnd_);
  menu_ = m;
  UINT flags =
      TPM_RETURNCMD | TPM_RIGHTBUTTON | (::GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN);
  int cmd = static_cast<int>(::TrackPopupMenuEx(m, flags, at.x, at.y, hwnd_, nullptr));
  menu_ = nullptr;
  hideHint();
  ::PostMessageW(hwnd_, WM_NULL, 0, 0);
  ::DestroyMenu(m);
  if (cmd > 0 && static_cast<std::size_t>(cmd) <= items.size()) clicked(cmd - 1);
}

// Windows menus have no item tooltips: the hover text of the highlighted
// item shows in a small window beside the menu.
void WinTray::menuSelect(WPARAM w, LPARAM l) {
  const UINT flags = HIWORD(w);
  auto m = reinterpret_cast<HMENU>(l);
  if (!menu_ || m != menu_ || flags == 0xFFFF || (flags & (MF_SEPARATOR | MF_POPUP))) {
    hideHint();
    return;
  }
  const int id = static_cast<int>(LOWORD(w)) - 1;
  std::string tip;
  {
    std::lock_guard lk(mu_);
    if (id >= 0 && static_cast<std::size_t>(id) < items_.size()) tip = items_[static_cast<std::size_t>(id)].tip;
  }
  RECT item;
  // Items were appended in order: the id is also the position.
  if (tip.empty() || !::GetMenuItemRect(nullptr, m, static_cast<UINT>(id), &item)) {
    hideHint();
    return;
  }
  showHint(displayText(tip), item);
}

void WinTray::showHint(const std::wstring& text, const RECT& item) {
  const int dpi = systemDpi();
  if (!hintFont_) {
    NONCLIENTMETRICSW ncm{};
    ncm.cbSize = sizeof ncm;
    if (::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof ncm, &ncm, 0))
      hintFont_ = ::CreateFontIndirectW(&ncm.lfStatusFont);
  }
  if (!hint_) {
    hint_ = ::CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, kMenuHintClass, L"",
                              WS_POPUP | WS_BORDER, 0, 0, 0, 0, hwnd_, nullptr, self(), hintFont_);
    if (!hint_) return;
  }
  ::SetWindowTextW(hint_, text.c_str());
  RECT size{0, 0, ::MulDiv(kHintWidth, dpi, 96), 0};
  if (HDC dc = ::GetDC(hint_)) {
    HGDIOBJ old = hintFont_ ? ::SelectObject(dc, hintFont_) : nullptr;
    ::DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &size, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
    if (old) ::SelectObject(dc, old);
    ::ReleaseDC(hint_, dc);
  }
  const int pad = ::MulDiv(6, dpi, 96), gap = ::MulDiv(4, dpi, 96);
  const int width = size.right + 2 * pad + 2, height = size.bottom + 2 * pad + 2;
  RECT work{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  if (::GetMonitorInfoW(::MonitorFromRect(&item, MONITOR_DEFAULTTONEAREST), &mi)) work = mi.rcWork;
  // Beside the menu, on the side where there is room.
  int x = item.right + gap;
  if (x + width > work.right) x = item.left - gap - width;
  x = std::max<int>(x, work.left);
  int y = std::min<int>(item.top, work.bottom - height);
  y = std::max<int>(y, work.top);
  ::SetWindowPos(hint_, HWND_TOPMOST, x, y, width, height, SWP_NOACTIVATE | SWP_SHOWWINDOW);
  ::InvalidateRect(hint_, nullptr, TRUE);
}

void WinTray::hideHint() {
  if (hint_) ::ShowWindow(hint_, SW_HIDE);
}

void WinTray::endSession() {
  // The same path as "退出": run() returns and the shell stops everything.
  // Once this message is answered the system may end the process at any
  // moment, so the answer waits until the shell is done with the tray.
  base::diag("系统要求程序退出（注销、关机或安装更新），吧台端退出");
  if (menu_) ::EndMenu();
  gone_ = true;
  removeIcon();
  markEnded();
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, kEndSessionWait, [this] { return released_; });
}

// A throwaway hidden window: whether this process can show windows at all.
bool canCreateWindows() {
  HWND h = createTrayWindow(nullptr);
  if (!h) return false;
  ::DestroyWindow(h);
  return true;
}

}  // namespace

std::unique_ptr<Tray> makeTray(TrayKind kind) {
  // The headless tray (servers, tests) owns no window at all, which keeps
  // the window libraries out of the process (several MiB each). It has no
  // session-end message to answer: a session ending simply ends it.
  if (kind == TrayKind::Headless) return std::make_unique<WinTray>(false, false);
  if (!interactiveStation()) {
    if (kind == TrayKind::Desktop) base::diag("没有可交互的桌面（服务会话），不显示托盘图标");
    return std::make_unique<WinTray>(false, false);
  }
  bool window = canCreateWindows();
  if (kind == TrayKind::Desktop) {
    if (window) return std::make_unique<WinTray>(true, true);
    base::diag("没有图形桌面，无法创建窗口，不显示托盘图标");
  }
  return std::make_unique<WinTray>(false, window);
}

}  // namespace platform
