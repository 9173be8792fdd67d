// The tray's window classes and messages, for the tests that drive it as
// the notification area and the system would, and its icon reader. Windows
// backend only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <span>

namespace platform::windows_detail {

// The tray's hidden top-level window, and the window that shows the hover
// text of the highlighted menu item.
inline constexpr wchar_t kTrayWindowClass[] = L"HalvardCounterTray";
inline constexpr wchar_t kMenuHintClass[] = L"HalvardCounterMenuHint";

// The notification area's message to the tray window, and the icon's id.
// With NOTIFYICON_VERSION_4 the event is LOWORD(lParam) and the anchor
// point is in wParam.
inline constexpr UINT kTrayNotifyMessage = WM_APP + 1;
inline constexpr UINT kTrayIconId = 1;

// The image of the ICO file bytes that best fits cx × cy pixels; nullptr when
// the bytes are no icon file. The caller destroys it.
HICON iconFromIco(std::span<const std::uint8_t> ico, int cx, int cy);

}  // namespace platform::windows_detail
