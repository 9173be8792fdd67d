// What the console window does on a machine without a browser it can use.
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "platform/browser.h"
#include "platform/webview.h"
#include "platform/windows/wide.h"

namespace platform {
namespace {

// For its lifetime the process sees empty scratch keys as HKEY_CURRENT_USER
// and HKEY_LOCAL_MACHINE: the test writes the runtime's registration there
// without touching the real one (and without administrator rights).
class ScratchRegistry {
 public:
  ScratchRegistry() {
    for (std::size_t i = 0; i < 2; ++i) {
      paths_[i] = L"Software\\HalvardCounterTest\\registry-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                  std::to_wstring(i);
      EXPECT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, paths_[i].c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &keys_[i], nullptr),
                ERROR_SUCCESS);
    }
    EXPECT_EQ(::RegOverridePredefKey(HKEY_CURRENT_USER, keys_[0]), ERROR_SUCCESS);
    EXPECT_EQ(::RegOverridePredefKey(HKEY_LOCAL_MACHINE, keys_[1]), ERROR_SUCCESS);
  }
  ~ScratchRegistry() {
    ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    for (std::size_t i = 0; i < 2; ++i) {
      ::RegCloseKey(keys_[i]);
      ::RegDeleteTreeW(HKEY_CURRENT_USER, paths_[i].c_str());
    }
    ::RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\HalvardCounterTest");  // only when nothing else is left in it
  }
  ScratchRegistry(const ScratchRegistry&) = delete;
  ScratchRegistry& operator=(const ScratchRegistry&) = delete;

 private:
  std::array<std::wstring, 2> paths_;
  std::array<HKEY, 2> keys_{};
};

TEST(WinWebView, WithoutABrowserTheWindowTakesTheRuntimeCheckPath) {
  ScratchRegistry scratch;  // no App Paths registration anywhere
  if (auto found = findBrowser()) GTEST_SKIP() << "a browser is installed here: " << found->path.string();
  EXPECT_FALSE(browserRuntimeInstalled());
  // Unavailable would make the window process end without the runtime check.
  auto view = createWebView(WebViewOptions{.title = "吧台端 v1.7.14"});
  ASSERT_FALSE(view.has_value());
  EXPECT_EQ(view.error().kind, base::ErrKind::NotFound);
  EXPECT_NE(view.error().message.find("Microsoft Edge"), std::string::npos) << view.error().message;
  // Nothing is carried to install: the check names what to install instead.
  EXPECT_FALSE(browserRuntimeInstaller().has_value());
  EXPECT_NE(browserRuntimeName().find("Microsoft Edge"), std::string_view::npos);
  EXPECT_TRUE(browserDownloadPage().starts_with("https://"));
  EXPECT_EQ(webviewProfileDirName(), "console-browser");
}

}  // namespace
}  // namespace platform
