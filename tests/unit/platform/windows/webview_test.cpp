// The browser runtime's registration as the runtime check reads it, and what
// the console window answers until it exists on Windows.
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "platform/webview.h"
#include "platform/windows/wide.h"

namespace platform {
namespace {

constexpr const wchar_t* kClient = L"Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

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

enum class Where { MachineWow, Machine, User };

struct Entry {
  Where where;
  std::optional<std::wstring> pv;  // nullopt: the key exists without the value
  DWORD type = REG_SZ;
};

void write(const Entry& e) {
  HKEY root = e.where == Where::User ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
  std::wstring path = std::wstring(e.where == Where::MachineWow ? L"SOFTWARE\\WOW6432Node\\" : L"SOFTWARE\\") + kClient;
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr), ERROR_SUCCESS);
  if (e.pv && e.type == REG_SZ) {
    ::RegSetValueExW(key, L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(e.pv->c_str()),
                     static_cast<DWORD>((e.pv->size() + 1) * sizeof(wchar_t)));
  } else if (e.pv) {
    DWORD n = 109;
    ::RegSetValueExW(key, L"pv", 0, e.type, reinterpret_cast<const BYTE*>(&n), sizeof n);
  }
  ::RegCloseKey(key);
}

TEST(WinWebView, RuntimeCountsAsInstalledWhenAnyRegistrationHasAVersion) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    bool installed;
  };
  const Case cases[] = {
      {"nothing registered", {}, false},
      {"keys without pv",
       {{Where::MachineWow, std::nullopt}, {Where::Machine, std::nullopt}, {Where::User, std::nullopt}},
       false},
      {"0.0.0.0 everywhere",
       {{Where::MachineWow, L"0.0.0.0"}, {Where::Machine, L"0.0.0.0"}, {Where::User, L"0.0.0.0"}},
       false},
      {"empty everywhere", {{Where::MachineWow, L""}, {Where::Machine, L""}, {Where::User, L""}}, false},
      {"pv that is not text", {{Where::Machine, L"", REG_DWORD}}, false},
      {"32-bit machine registration", {{Where::MachineWow, L"120.0.2210.91"}}, true},
      {"machine registration", {{Where::Machine, L"109.0.1518.140"}}, true},
      {"only the user's registration", {{Where::User, L"121.0.2277.83"}}, true},
      {"a version text longer than any real one", {{Where::User, std::wstring(300, L'9')}}, true},
      {"a removed one and a present one", {{Where::MachineWow, L"0.0.0.0"}, {Where::User, L"121.0.2277.83"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchRegistry scratch;
    for (const auto& e : c.entries) write(e);
    EXPECT_EQ(browserRuntimeInstalled(), c.installed);
  }
}

TEST(WinWebView, ConsoleWindowFailsAsABrokenRuntimeNotAsAMissingDisplay) {
  // Unavailable would make the window process end without the runtime check.
  auto view = createWebView(WebViewOptions{.title = "吧台端 v1.7.14"});
  ASSERT_FALSE(view.has_value());
  EXPECT_NE(view.error().kind, base::ErrKind::Unavailable);
  EXPECT_FALSE(view.error().message.empty());
  // No installer is carried yet: the check explains that instead of running one.
  auto installer = browserRuntimeInstaller();
  ASSERT_FALSE(installer.has_value());
  EXPECT_FALSE(installer.error().message.empty());
  EXPECT_EQ(webviewProfileDirName(), "EBWebView");
}

}  // namespace
}  // namespace platform
