#include "platform/windows/wide.h"

#include <fmt/format.h>

namespace platform::windows_detail {

std::optional<std::wstring> toWide(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  if (utf8.size() > 0x7FFFFFFF) return std::nullopt;
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string toUtf8(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > 0x7FFFFFFF) return {};
  // Without WC_ERR_INVALID_CHARS unpaired surrogates become U+FFFD.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string messageText(DWORD code, HMODULE module) {
  wchar_t* buf = nullptr;
  DWORD from = module ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | from | FORMAT_MESSAGE_IGNORE_INSERTS, module, code, 0,
                             reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) {
    // Texts with inserts ("%1 不是有效的 Win32 应用程序") come without them:
    // the caller's own words already name the file.
    std::wstring w;
    for (DWORD i = 0; i < n; ++i) {
      if (buf[i] == L'%' && i + 1 < n && buf[i + 1] >= L'1' && buf[i + 1] <= L'9') {
        ++i;
        while (i + 1 < n && buf[i + 1] >= L'0' && buf[i + 1] <= L'9') ++i;
        if (i + 1 < n && buf[i + 1] == L' ') ++i;
        continue;
      }
      w += buf[i];
    }
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ' || w.back() == L'.'))
      w.pop_back();
    while (!w.empty() && w.front() == L' ') w.erase(w.begin());
    text = toUtf8(w);
  }
  if (buf) ::LocalFree(buf);
  return text;
}

std::string errorText(DWORD code) {
  std::string text = messageText(code);
  return text.empty() ? fmt::format("错误 {}", code) : text;
}

base::Error winError(std::string_view what, DWORD code, base::ErrKind kind) {
  return base::Error(fmt::format("{}：{}", what, errorText(code)), kind, 0, static_cast<int>(code));
}

}  // namespace platform::windows_detail
