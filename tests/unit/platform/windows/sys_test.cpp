// The Windows backend's process basics: UTF-16 at the seam, environment,
// paths, files, random bytes, case folding and console end requests.
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cwchar>

#include "base/paths.h"
#include "platform/files.h"
#include "platform/sys.h"
#include "platform/windows/wide.h"
#include "test_env.h"

namespace platform {
namespace {

using windows_detail::toUtf8;
using windows_detail::toWide;

// ---------------------------------------------------------------------------
// The test binary doubles as the child of the console-request test: started
// with this flag it installs a terminate handler, says it is ready and waits.

constexpr wchar_t kCtrlChildFlag[] = L"--hv-ctrl-child";

int ctrlChild(const wchar_t* readyEvent, const wchar_t* mode) {
  init(Names{"HalvardCounterTest", "unit_tests", "unit_tests"});
  HANDLE handled = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool hang = std::wcscmp(mode, L"hang") == 0;
  onTerminate([handled, hang] {
    ::SetEvent(handled);
    if (hang) ::Sleep(INFINITE);  // an orderly path that never ends
  });
  HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, readyEvent);
  if (!ready) return 2;
  ::SetEvent(ready);
  if (::WaitForSingleObject(handled, 60000) != WAIT_OBJECT_0) return 3;
  if (hang) ::Sleep(60000);
  // The handler ran and returned: the process goes on to end by itself.
  onTerminate(nullptr);
  return 42;
}

const struct CtrlChildHook {
  CtrlChildHook() {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argv && argc == 4 && std::wcscmp(argv[1], kCtrlChildFlag) == 0) ::ExitProcess(ctrlChild(argv[2], argv[3]));
    ::LocalFree(argv);
  }
} ctrlChildHook;

// ---------------------------------------------------------------------------

TEST(WinWide, ToWideRejectsInvalidUtf8AndKeepsValidText) {
  for (std::string_view bad :
       {std::string_view("\xFF"), std::string_view("a\x80z"), std::string_view("\xC0\xAF"),
        std::string_view("\xE4\xB8"), std::string_view("\xED\xA0\x80"), std::string_view("\xF4\x90\x80\x80")})
    EXPECT_FALSE(toWide(bad)) << testing::PrintToString(std::string(bad));

  for (std::string_view good : {std::string_view(""), std::string_view("abc"), std::string_view("吧台端 v1.7.14"),
                                std::string_view("\xF0\x9F\x98\x80")}) {
    auto w = toWide(good);
    ASSERT_TRUE(w) << good;
    EXPECT_EQ(toUtf8(*w), good);
  }
  EXPECT_EQ(*toWide("\xF0\x9F\x98\x80"), std::wstring(L"\xD83D\xDE00"));
  EXPECT_EQ(*toWide("中文"), std::wstring(L"\x4E2D\x6587"));
}

TEST(WinWide, ToUtf8ReplacesUnpairedSurrogates) {
  EXPECT_EQ(toUtf8(std::wstring(L"a\xD800z")), "a\xEF\xBF\xBDz");
  EXPECT_EQ(toUtf8(std::wstring(L"\xDC00")), "\xEF\xBF\xBD");
  EXPECT_EQ(toUtf8(std::wstring(L"\xDE00\xD83D")), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(toUtf8(std::wstring(L"\xD83D\xDE00")), "\xF0\x9F\x98\x80");
}

TEST(WinWide, SystemErrorTextsLeaveNoInsertMarkers) {
  // "%1 is not a valid Win32 application" and the like: the marker would reach
  // logs and the cloud as it stands.
  for (DWORD code : {DWORD{ERROR_BAD_EXE_FORMAT}, DWORD{ERROR_FILE_NOT_FOUND}, DWORD{ERROR_ACCESS_DENIED}}) {
    std::string text = windows_detail::errorText(code);
    EXPECT_FALSE(text.empty()) << code;
    EXPECT_EQ(text.find('%'), std::string::npos) << text;
    EXPECT_NE(text.front(), ' ') << text;
  }
}

TEST(WinEnv, ReadsVariablesThroughTheWideApi) {
  std::string longValue(20000, 'x');
  longValue += "尾";
  testenv::ScopedEnv a("HV_TEST_变量", "值 = 带等号");
  testenv::ScopedEnv e("HV_TEST_EMPTY", "");
  testenv::ScopedEnv l("HV_TEST_LONG", longValue);
  testenv::ScopedEnv u("HV_TEST_UNSET", std::nullopt);

  EXPECT_EQ(env("HV_TEST_变量"), "值 = 带等号");
  EXPECT_EQ(env("hv_test_变量"), "值 = 带等号");  // names ignore case here
  EXPECT_EQ(env("HV_TEST_EMPTY"), "");
  EXPECT_EQ(env("HV_TEST_LONG"), longValue);
  EXPECT_EQ(env("HV_TEST_UNSET"), std::nullopt);
  for (std::string_view bad : {std::string_view(""), std::string_view("HV_TEST_变量=x"),
                               std::string_view("HV_TEST_\0X", 10), std::string_view("\xFF")})
    EXPECT_EQ(env(bad), std::nullopt) << testing::PrintToString(std::string(bad));

  auto all = environment();
  EXPECT_NE(std::find(all.begin(), all.end(), "HV_TEST_变量=值 = 带等号"), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), "HV_TEST_LONG=" + longValue), all.end());
  EXPECT_EQ(std::find_if(all.begin(), all.end(), [](const std::string& s) { return s.starts_with("HV_TEST_UNSET="); }),
            all.end());
}

TEST(WinEnv, ValueThatIsNotValidUtf16IsReadWithReplacement) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"HV_TEST_SURROGATE", L"a\xD800z"));
  EXPECT_EQ(env("HV_TEST_SURROGATE"), "a\xEF\xBF\xBDz");
  auto all = environment();
  EXPECT_NE(std::find(all.begin(), all.end(), "HV_TEST_SURROGATE=a\xEF\xBF\xBDz"), all.end());
  ::SetEnvironmentVariableW(L"HV_TEST_SURROGATE", nullptr);
}

TEST(WinPaths, ExecutableAsReportedAndResolved) {
  auto e = exePath();
  ASSERT_FALSE(e.empty());
  EXPECT_TRUE(e.is_absolute()) << base::u8str(e);
  EXPECT_TRUE(equalsIgnoringCase(base::u8str(e.extension()), ".exe")) << base::u8str(e);
  EXPECT_TRUE(fs::is_regular_file(e));

  auto r = exePathResolved();
  ASSERT_FALSE(r.empty());
  EXPECT_FALSE(base::u8str(r).starts_with("\\\\?\\")) << base::u8str(r);
  EXPECT_TRUE(fs::equivalent(e, r)) << base::u8str(e) << " / " << base::u8str(r);
}

TEST(WinPaths, KnownFoldersAreTheUsersOwn) {
  for (Known k : {Known::UserConfig, Known::UserCache, Known::Temp, Known::Runtime}) {
    auto d = knownDir(k);
    ASSERT_FALSE(d.empty()) << static_cast<int>(k);
    EXPECT_TRUE(d.is_absolute()) << base::u8str(d);
    EXPECT_TRUE(fs::is_directory(d)) << base::u8str(d);
    EXPECT_FALSE(d.filename().empty()) << "trailing separator: " << base::u8str(d);
  }
  // The system sets these two for every logon; a swapped folder id shows here.
  if (auto roaming = env("APPDATA")) {
    EXPECT_TRUE(equalsIgnoringCase(base::u8str(knownDir(Known::UserConfig)), *roaming));
  }
  if (auto local = env("LOCALAPPDATA")) {
    EXPECT_TRUE(equalsIgnoringCase(base::u8str(knownDir(Known::UserCache)), *local));
  }
}

TEST(WinFiles, WriteSyncAndReadBackUnderAChinesePath) {
  testenv::TempDir tmp;
  auto dir = tmp / "数据 目录";
  ASSERT_TRUE(fs::create_directory(dir));
  auto file = dir / base::u8path("状态.json");
  for (std::string_view content : {std::string_view("第一次写入，比较长的内容"), std::string_view("短")}) {
    auto w = openForWrite(file, fs::perms(0600));
    ASSERT_TRUE(w) << w.error().message;
    ASSERT_TRUE((*w)->write(content.substr(0, 3)));
    ASSERT_TRUE((*w)->write(content.substr(3)));
    ASSERT_TRUE((*w)->syncAndClose());
    EXPECT_TRUE((*w)->syncAndClose());  // a second close is harmless
    EXPECT_FALSE((*w)->write("x"));     // writing after close is an error
    // A new write truncates what was there.
    EXPECT_EQ(readFileCapped(file, 1000), std::string(content));
  }
}

TEST(WinFiles, ReplaceSwapsInTheNewFileWhole) {
  testenv::TempDir tmp;
  auto target = tmp / "cafe-code.txt";
  ASSERT_TRUE(writeFileAtomic(target, "旧的"));
  auto from = tmp / "cafe-code.txt.tmp";
  ASSERT_TRUE(writeFileAtomic(from, "新的"));
  ASSERT_TRUE(replaceFile(from, target));
  EXPECT_EQ(readFileCapped(target, 100), "新的");
  EXPECT_FALSE(fs::exists(from));

  // The helper over it leaves no temporary file behind.
  ASSERT_TRUE(writeFileAtomic(target, "第三版"));
  EXPECT_EQ(readFileCapped(target, 100), "第三版");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);

  auto missing = replaceFile(tmp / "不存在.tmp", target);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, base::ErrKind::NotFound);
  EXPECT_EQ(readFileCapped(target, 100), "第三版");
}

TEST(WinFiles, AppendGoesToTheEndWhileTheLogIsRead) {
  testenv::TempDir tmp;
  auto log = tmp / "日志.log";
  ASSERT_TRUE(appendToFile(log, "2026-01-01 00:00:00 第一行\r\n", fs::perms(0644)));
  auto reader = openForRead(log);
  ASSERT_TRUE(reader);
  // A reader holding the log open neither blocks the writer nor sees a torn line.
  ASSERT_TRUE(appendToFile(log, "2026-01-01 00:00:01 第二行\r\n", fs::perms(0644)));
  std::string seen;
  char buf[7];  // small reads on purpose
  while (true) {
    auto n = (*reader)->read(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    seen.append(buf, *n);
  }
  EXPECT_EQ(seen, "2026-01-01 00:00:00 第一行\r\n2026-01-01 00:00:01 第二行\r\n");
}

TEST(WinFiles, TouchCreatesOrEmptiesTheFile) {
  testenv::TempDir tmp;
  auto marker = tmp / "autostart-off";
  ASSERT_TRUE(touchFile(marker, fs::perms(0666)));
  EXPECT_EQ(readFileCapped(marker, 10), "");
  ASSERT_TRUE(writeFileAtomic(marker, "something"));
  ASSERT_TRUE(touchFile(marker, fs::perms(0666)));
  EXPECT_EQ(readFileCapped(marker, 10), "");
}

TEST(WinFiles, MissingFilesAndBadPathsGiveClearErrors) {
  testenv::TempDir tmp;
  struct Case {
    fs::path path;
    base::ErrKind kind;
  };
  std::wstring tooLong(40000, L'a');
  const Case cases[] = {
      {tmp / "没有这个文件.txt", base::ErrKind::NotFound},
      {tmp / "没有这个目录/文件.txt", base::ErrKind::NotFound},
      {fs::path(std::wstring(L"a\0b", 3)), base::ErrKind::Decode},
  };
  for (const auto& c : cases) {
    auto r = openForRead(c.path);
    ASSERT_FALSE(r) << base::u8str(c.path);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    EXPECT_FALSE(r.error().message.empty());
  }
  // The message names the file, in UTF-8.
  EXPECT_NE(openForRead(tmp / "没有这个文件.txt").error().message.find("没有这个文件.txt"), std::string::npos);
  EXPECT_EQ(appendToFile(tmp / "没有这个目录/a.log", "x", fs::perms(0644)).error().kind, base::ErrKind::NotFound);
  // Longer than any path the system takes: an error, not a crash.
  EXPECT_FALSE(openForWrite(tmp.path() / tooLong, fs::perms(0644)));
  EXPECT_FALSE(touchFile(tmp.path() / tooLong, fs::perms(0644)));
  EXPECT_FALSE(replaceFile(tmp.path() / tooLong, tmp / "x"));
}

TEST(WinFiles, PathsLongerThanTheClassicLimitWork) {
  testenv::TempDir tmp;
  // Made with the long form: the classic calls of Windows 7 refuse this depth.
  std::wstring dir = L"\\\\?\\" + tmp.path().native();
  for (int i = 0; i < 3; ++i) {
    dir += L"\\" + std::wstring(100, static_cast<wchar_t>(L'a' + i));
    ASSERT_TRUE(::CreateDirectoryW(dir.c_str(), nullptr)) << ::GetLastError();
  }
  fs::path deep = tmp.path() / std::wstring(100, L'a') / std::wstring(100, L'b') / std::wstring(100, L'c');
  ASSERT_GT(deep.native().size(), static_cast<std::size_t>(MAX_PATH));
  ASSERT_TRUE(writeFileAtomic(deep / "状态.json", "深"));
  ASSERT_TRUE(appendToFile(deep / "状态.json", "处", fs::perms(0644)));
  EXPECT_EQ(readFileCapped(deep / "状态.json", 100), "深处");
}

TEST(WinRandom, FillsEveryByteFreshly) {
  std::array<std::uint8_t, 64> a{}, b{};
  randomBytes(a);
  randomBytes(b);
  EXPECT_NE(a, b);
  // A byte left untouched at the end would be zero in both draws.
  EXPECT_FALSE(a[63] == 0 && b[63] == 0 && a[62] == 0 && b[62] == 0);
  randomBytes(std::span<std::uint8_t>());  // nothing asked, nothing done
}

TEST(WinCase, EqualsIgnoringCaseFoldsEveryScript) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"\"C:\\Program Files\\Kelvo\\halvard-counter.exe\"", "\"c:\\program files\\KELVO\\HALVARD-COUNTER.EXE\"", true},
      {"ÄBC", "äbc", true},
      {"ΑΒΓΔ ΣΩ", "αβγδ σω", true},
      {"ПРИВЕТ МИР", "привет мир", true},
      {"吧台端", "吧台端", true},
      {"", "", true},
      {"abc", "abd", false},
      {"abc", "abc ", false},
      {"吧台端", "吧台", false},
      {"Ä", "A", false},
      {"\xFF", "\xFF", false},
      {"a\xC3", "a\xC3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalsIgnoringCase(c.a, c.b), c.equal)
        << testing::PrintToString(std::string(c.a)) << " vs " << testing::PrintToString(std::string(c.b));
    EXPECT_EQ(equalsIgnoringCase(c.b, c.a), c.equal);
  }
}

// Console end requests reach the terminate handler on a thread of the
// backend; a second request ends the process at once. The request goes to a
// child in its own process group, so nothing else on this console gets it.
class WinConsoleRequest : public testing::TestWithParam<const wchar_t*> {};

TEST_P(WinConsoleRequest, ReachesTheHandler) {
  std::wstring mode = GetParam();
  static std::atomic<int> seq{0};
  std::wstring eventName =
      L"Local\\hv-ctrl-ready-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(seq.fetch_add(1));
  windows_detail::Handle ready(::CreateEventW(nullptr, TRUE, FALSE, eventName.c_str()));
  ASSERT_TRUE(ready.valid());

  std::wstring line = L"\"" + exePath().native() + L"\" " + kCtrlChildFlag + L" " + eventName + L" " + mode;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NEW_PROCESS_GROUP, nullptr,
                               nullptr, &si, &pi));
  windows_detail::Handle proc(pi.hProcess), thread(pi.hThread);
  HANDLE both[] = {ready.get(), proc.get()};
  ASSERT_EQ(::WaitForMultipleObjects(2, both, FALSE, 60000), WAIT_OBJECT_0) << "the child did not get ready";

  if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pi.dwProcessId)) {
    DWORD err = ::GetLastError();
    ::TerminateProcess(proc.get(), 1);
    GTEST_SKIP() << "this console cannot send end requests (" << err << "); Wine 8 cannot";
  }
  DWORD expected = 42;
  if (mode == L"hang") {
    // The orderly path hangs: the second request must still end the child.
    ::Sleep(200);
    ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pi.dwProcessId));
    expected = 0xC000013A;
  }
  ASSERT_EQ(::WaitForSingleObject(proc.get(), 60000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(::GetExitCodeProcess(proc.get(), &code));
  EXPECT_EQ(code, expected);
}

INSTANTIATE_TEST_SUITE_P(Modes, WinConsoleRequest, testing::Values(L"return", L"hang"));

// The registry's MachineGuid, read the way the system's own tools read it.
TEST(WinMachineGuid, MatchesTheRegistry) {
  HKEY key = nullptr;
  ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                            KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key),
            ERROR_SUCCESS);
  wchar_t buf[128] = {};
  DWORD bytes = sizeof(buf) - sizeof(wchar_t);
  LSTATUS r = ::RegQueryValueExW(key, L"MachineGuid", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &bytes);
  ::RegCloseKey(key);
  if (r != ERROR_SUCCESS) {
    EXPECT_FALSE(machineGuid());
    return;
  }
  auto got = machineGuid();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, windows_detail::toUtf8(buf));
  EXPECT_EQ(got->size(), 36u);  // {8-4-4-4-12} without braces
}

}  // namespace
}  // namespace platform
