// Windows backend: message boxes and the screen's DPI.
#include <windows.h>

#include "base/log.h"
#include "base/strings.h"
#include "platform/ui.h"
#include "platform/windows/ui_win.h"
#include "platform/windows/wide.h"

namespace platform {

namespace windows_detail {

std::wstring displayText(std::string_view utf8) {
  if (auto w = toWide(utf8)) return *w;
  return toWide(base::sanitizeUtf8(utf8)).value_or(L"");
}

bool interactiveStation() {
  USEROBJECTFLAGS flags{};
  DWORD needed = 0;
  HWINSTA ws = ::GetProcessWindowStation();
  if (!ws || !::GetUserObjectInformationW(ws, UOI_FLAGS, &flags, sizeof flags, &needed)) return true;
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

}  // namespace windows_detail

using windows_detail::displayText;
using windows_detail::interactiveStation;

namespace {

// The button pressed; 0 when the box could not be shown (no desktop to show
// it on: then MessageBoxW returns at once), and the text goes to the log.
int box(std::string_view title, std::string_view text, UINT flags) {
  int r = 0;
  if (interactiveStation()) {
    // No owner window; in front of everything, even of a full-screen program.
    r = ::MessageBoxW(nullptr, displayText(text).c_str(), displayText(title).c_str(),
                      flags | MB_TOPMOST | MB_SETFOREGROUND);
  }
  if (r <= 0) {
    base::diagf("[{}] {}", title, text);
    return 0;
  }
  return r;
}

}  // namespace

void messageBox(std::string_view title, std::string_view text, Icon icon) {
  box(title, text, MB_OK | (icon == Icon::Error ? MB_ICONERROR : MB_ICONQUESTION));
}

bool askYesNo(std::string_view title, std::string_view text) {
  int r = box(title, text, MB_YESNO | MB_ICONQUESTION);
  if (r == 0) base::diag("无法显示对话框，按“否”处理");
  return r == IDYES;
}

int systemDpi() {
  // Windows 10 1607 and later; looked up so that older systems still start.
  using GetDpiForSystemFn = UINT(WINAPI*)();
  static const auto getDpiForSystem = [] {
    HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
    FARPROC p = user32 ? ::GetProcAddress(user32, "GetDpiForSystem") : nullptr;
    return reinterpret_cast<GetDpiForSystemFn>(reinterpret_cast<void*>(p));
  }();
  if (getDpiForSystem) {
    UINT dpi = getDpiForSystem();
    if (dpi > 95) return static_cast<int>(dpi);
  }
  if (HDC dc = ::GetDC(nullptr)) {
    int dpi = ::GetDeviceCaps(dc, LOGPIXELSX);
    ::ReleaseDC(nullptr, dc);
    if (dpi > 95) return dpi;
  }
  return 96;
}

}  // namespace platform
