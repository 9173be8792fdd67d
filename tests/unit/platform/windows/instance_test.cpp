// The single-instance mutex and bringing the console window to the front.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/instance.h"
#include "platform/sys.h"

namespace platform {
namespace {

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
