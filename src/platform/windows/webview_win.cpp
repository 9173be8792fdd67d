// Windows backend: the browser runtime's registration. The console window
// itself is not built yet: creating it fails as a runtime that cannot start,
// so the window process explains that in a message box and ends.
#include <windows.h>

#include <cwchar>
#include <optional>
#include <string>
#include <utility>

#include "platform/webview.h"

namespace platform {

namespace {

// The runtime's client id in the updater's registration.
constexpr const wchar_t* kClientKey = L"Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// The text of the string value `pv` of a key; nullopt when either is missing.
std::optional<std::wstring> versionAt(HKEY root, const std::wstring& path) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return std::nullopt;
  std::optional<std::wstring> out;
  // RRF_RT_REG_SZ: the value must be a string; the copy always ends in a NUL.
  DWORD size = 0;
  if (::RegGetValueW(key, nullptr, L"pv", RRF_RT_REG_SZ, nullptr, nullptr, &size) == ERROR_SUCCESS) {
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (::RegGetValueW(key, nullptr, L"pv", RRF_RT_REG_SZ, nullptr, text.data(), &size) == ERROR_SUCCESS) {
      text.resize(::wcsnlen(text.c_str(), text.size()));
      out = std::move(text);
    }
  }
  ::RegCloseKey(key);
  return out;
}

}  // namespace

base::Result<std::unique_ptr<WebView>> createWebView(const WebViewOptions&) {
  // Not Unavailable: the window process then takes the runtime check's path.
  return base::fail("本版本在 Windows 上还不能显示吧台界面（浏览器窗口尚未实现）", base::ErrKind::NotFound);
}

std::string_view webviewProfileDirName() {
  return "EBWebView";
}

bool browserRuntimeInstalled() {
  const std::wstring client = kClientKey;
  const std::pair<HKEY, std::wstring> places[] = {
      {HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\" + client},
      {HKEY_LOCAL_MACHINE, L"SOFTWARE\\" + client},
      {HKEY_CURRENT_USER, L"SOFTWARE\\" + client},
  };
  for (const auto& [root, path] : places) {
    auto pv = versionAt(root, path);
    if (pv && !pv->empty() && *pv != L"0.0.0.0") return true;
  }
  return false;
}

base::Result<std::span<const std::uint8_t>> browserRuntimeInstaller() {
  return base::fail("本版本没有带浏览器组件（WebView2）的安装程序", base::ErrKind::NotFound);
}

}  // namespace platform
