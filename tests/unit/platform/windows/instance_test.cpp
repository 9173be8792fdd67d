// The single-instance mutex and bringing the console window to the front.
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "platform/instance.h"
#include "platform/process.h"
#include "platform/sys.h"
#include "platform/windows/wide.h"
#include "test_env.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// A name of this test run only, so that a running agent is never disturbed.
std::string lockName() {
  return "HalvardCounterTestSingleton-" + std::to_string(processId());
}

TEST(WinSingleton, HeldUntilReleased) {
  auto name = lockName();
  ASSERT_EQ(singletonAcquire(name), Singleton::Acquired);
  // A second create of the same name, even from this process, finds it.
  EXPECT_EQ(singletonAcquire(name), Singleton::Exists);
  EXPECT_EQ(singletonAcquire(name), Singleton::Exists);
  singletonRelease();
  EXPECT_EQ(singletonAcquire(name), Singleton::Acquired);
  singletonRelease();
  singletonRelease();  // releasing twice is harmless
  EXPECT_EQ(singletonAcquire(name), Singleton::Acquired);
  singletonRelease();
}

TEST(WinSingleton, ReleaseLeavesNothingOpen) {
  auto name = lockName();
  std::wstring wname(name.begin(), name.end());
  ASSERT_EQ(singletonAcquire(name), Singleton::Acquired);
  HANDLE h = ::OpenMutexW(SYNCHRONIZE, FALSE, wname.c_str());
  ASSERT_TRUE(h) << "the mutex should exist while held";
  ::CloseHandle(h);
  // An Exists answer keeps no handle either.
  EXPECT_EQ(singletonAcquire(name), Singleton::Exists);
  singletonRelease();
  EXPECT_FALSE(::OpenMutexW(SYNCHRONIZE, FALSE, wname.c_str()));
}

TEST(WinSingleton, BadNamesFailWithoutHoldingAnything) {
  for (std::string_view bad : {std::string_view(""), std::string_view("\xFF\xFE"), std::string_view("a\0b", 3),
                               std::string_view("No\\Such\\Namespace"), std::string_view(std::string(400, 'x'))})
    EXPECT_EQ(singletonAcquire(bad), Singleton::Failed) << testing::PrintToString(std::string(bad));
}

// A top-level window of this thread with the given title.
class TestWindow {
 public:
  explicit TestWindow(const wchar_t* title) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"HvInstanceTestWindow";
    ::RegisterClassW(&wc);
    hwnd_ = ::CreateWindowExW(0, wc.lpszClassName, title, WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                              wc.hInstance, nullptr);
  }
  ~TestWindow() {
    if (hwnd_) ::DestroyWindow(hwnd_);
  }
  HWND get() const { return hwnd_; }

 private:
  HWND hwnd_ = nullptr;
};

// The test binary doubles as a process that shows a window: started with
// kWindowFlag, a title and an event name, it makes the window, sets the event
// and keeps the window until it is ended (two minutes at most).
constexpr wchar_t kWindowFlag[] = L"--hv-window-child";

const struct WindowChildHook {
  WindowChildHook() {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argv && argc >= 4 && std::wcscmp(argv[1], kWindowFlag) == 0) {
      TestWindow w(argv[2]);
      if (!w.get()) ::ExitProcess(3);
      if (HANDLE up = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3])) ::SetEvent(up);
      DWORD until = ::GetTickCount() + 120000;
      while (::GetTickCount() < until) {
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
      }
      ::ExitProcess(0);
    }
    ::LocalFree(argv);
  }
} windowChildHook;

// `program` showing a window titled `title`; nullopt when it could not.
std::optional<Child> windowOf(const fs::path& program, const std::string& title) {
  static int count = 0;
  std::wstring upName =
      L"Local\\hv-window-up-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++count);
  windows_detail::Handle up(::CreateEventW(nullptr, TRUE, FALSE, upName.c_str()));
  auto child =
      spawn({.program = program, .args = {windows_detail::toUtf8(kWindowFlag), title, windows_detail::toUtf8(upName)}});
  if (!up.valid() || !child) return std::nullopt;
  HANDLE both[] = {up.get(), reinterpret_cast<HANDLE>(child->handle())};
  if (::WaitForMultipleObjects(2, both, FALSE, 60000) != WAIT_OBJECT_0) {
    (void)killChild(*child);
    return std::nullopt;
  }
  return std::move(*child);
}

// Another program may name a window as we do; only our program's is raised.
TEST(WinActivation, OnlyAWindowOfThisProgramIsRaised) {
  testenv::TempDir tmp;
  const fs::path other = tmp / "other.exe";
  ASSERT_TRUE(::CopyFileW(exePath().c_str(), other.c_str(), TRUE));
  const std::string title = "吧台端 测试交接 " + std::to_string(processId());

  auto theirs = windowOf(other, title);
  if (!theirs) GTEST_SKIP() << "no desktop to make windows on (Wine without a display)";
  EXPECT_FALSE(activateWindow(title)) << "another program's window with our title";
  (void)killChild(*theirs);
  waitChild(*theirs, std::nullopt);

  auto ours = windowOf(exePath(), title);
  ASSERT_TRUE(ours);
  EXPECT_TRUE(activateWindow(title)) << "our program's window, in another process";
  (void)killChild(*ours);
  waitChild(*ours, std::nullopt);
}

TEST(WinActivation, RestoresTheWindowWithExactlyThatTitle) {
  TestWindow w(L"吧台端 测试窗口 ABC");
  if (!w.get()) GTEST_SKIP() << "no desktop to make windows on (Wine without a display)";
  ::ShowWindow(w.get(), SW_MINIMIZE);
  ASSERT_TRUE(::IsIconic(w.get()));

  // Titles differing in case or length are other windows.
  EXPECT_FALSE(activateWindow("吧台端 测试窗口 abc"));
  EXPECT_FALSE(activateWindow("吧台端 测试窗口"));
  EXPECT_TRUE(::IsIconic(w.get()));

  EXPECT_TRUE(activateWindow("吧台端 测试窗口 ABC"));
  EXPECT_FALSE(::IsIconic(w.get()));
  EXPECT_TRUE(::IsWindowVisible(w.get()));

  // A visible window is shown again, not restored from anything.
  EXPECT_TRUE(activateWindow("吧台端 测试窗口 ABC"));
  EXPECT_TRUE(::IsWindowVisible(w.get()));
}

TEST(WinActivation, NoWindowNoActivation) {
  EXPECT_FALSE(activateWindow("吧台端 没有这个窗口 " + std::to_string(processId())));
  EXPECT_FALSE(activateWindow(""));
  EXPECT_FALSE(activateWindow("\xFF"));
  // The title is the contract on Windows: the window side serves nothing.
  EXPECT_EQ(serveActivation("吧台端 v1.7.14", [] {}), nullptr);
}

}  // namespace
}  // namespace platform
