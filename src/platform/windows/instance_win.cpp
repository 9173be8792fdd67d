// Windows backend: the single-instance mutex and bringing a window forward.
#include <atomic>
#include <vector>

#include "base/log.h"
#include "platform/instance.h"
#include "platform/process.h"
#include "platform/sys.h"
#include "platform/windows/wide.h"

namespace platform {

using windows_detail::errorText;
using windows_detail::toWide;

namespace {
std::atomic<HANDLE> gMutex{nullptr};
}

Singleton singletonAcquire(std::string_view name) {
  auto wname = toWide(name);
  if (!wname || wname->empty() || wname->find(L'\0') != std::wstring::npos) {
    base::diag("单实例锁的名称无效");
    return Singleton::Failed;
  }
  // A plain name lives in this logon session's namespace: one per user.
  // No security attributes: the handle is never inherited.
  HANDLE h = ::CreateMutexW(nullptr, FALSE, wname->c_str());
  DWORD err = ::GetLastError();
  if (!h) {
    // The mutex exists but belongs to a process we may not open (an
    // instance started as administrator): it runs all the same.
    if (err == ERROR_ACCESS_DENIED) return Singleton::Exists;
    base::diagf("无法创建单实例锁：{}", errorText(err));
    return Singleton::Failed;
  }
  if (err == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(h);
    return Singleton::Exists;
  }
  if (HANDLE old = gMutex.exchange(h)) ::CloseHandle(old);
  return Singleton::Acquired;
}

void singletonRelease() {
  if (HANDLE h = gMutex.exchange(nullptr)) ::CloseHandle(h);
}

namespace {

bool exactTitle(HWND w, const std::wstring& title) {
  std::vector<wchar_t> buf(title.size() + 2);
  int n = ::GetWindowTextW(w, buf.data(), static_cast<int>(buf.size()));
  return n >= 0 && static_cast<std::size_t>(n) == title.size() && std::wstring_view(buf.data(), n) == title;
}

// The window belongs to a process that runs this very program (another
// program may give its window the same title).
bool ourProgram(HWND w) {
  DWORD pid = 0;
  ::GetWindowThreadProcessId(w, &pid);
  if (pid == 0) return false;
  fs::path image = processImagePath(static_cast<long>(pid));
  return !image.empty() && samePath(image, exePath());
}

}  // namespace

bool activateWindow(std::string_view title) {
  auto wtitle = toWide(title);
  if (!wtitle || wtitle->empty() || wtitle->find(L'\0') != std::wstring::npos) {
    base::diag("窗口标题无效");
    return false;
  }
  // FindWindowEx matches titles ignoring case; the title is the contract, so
  // look on until one matches exactly and is a window of ours.
  HWND w = nullptr;
  while ((w = ::FindWindowExW(nullptr, w, nullptr, wtitle->c_str())))
    if (exactTitle(w, *wtitle) && ourProgram(w)) break;
  if (!w) return false;
  ::ShowWindow(w, ::IsIconic(w) ? SW_RESTORE : SW_SHOW);
  ::SetForegroundWindow(w);
  return true;
}

// Other processes find the console window by its title alone.
std::unique_ptr<ActivationServer> serveActivation(std::string_view, std::function<void()>) {
  return nullptr;
}

}  // namespace platform
