// The console window's browser on Windows: the pipe pair a started browser is
// driven over (through the command-line switch and through the C runtime's
// descriptors 3 and 4), what else it inherits, cancelling a blocked read,
// ending it, and where the browser is looked for.
#include <windows.h>

#include <io.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cwchar>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "base/paths.h"
#include "platform/browser.h"
#include "platform/process.h"
#include "platform/sys.h"
#include "platform/windows/wide.h"
#include "test_env.h"

namespace platform {
namespace {

using windows_detail::toUtf8;

// ---------------------------------------------------------------------------
// The test binary doubles as the browser. Started with kPipeChildFlag and a
// mode it finds its pipe ends, answers each NUL-ended message with the same
// text in capitals until the end of its input, and exits 0:
//   "switch"  takes the ends from --remote-debugging-io-pipes=<read>,<write>;
//   "crt"     uses descriptors 3 and 4 of its C runtime, which must be the
//             handles the switch names;
//   "idle"    signals the event named by argv[4] and waits to be ended.
// argv[3] is the value of a handle the parent holds as inheritable and argv[4]
// the name of that event: the child exits with kLeaked when it holds it too.

constexpr wchar_t kPipeChildFlag[] = L"--hv-browser-child";
constexpr wchar_t kSwitch[] = L"--remote-debugging-io-pipes=";

enum ChildExit : int { kNoSwitch = 10, kNoCrtFds = 11, kCrtMismatch = 12, kIoFailed = 13, kLeaked = 14 };

// Whether the child holds, at `value`, the event the parent named `name`.
bool holdsParentsEvent(HANDLE value, const wchar_t* name) {
  DWORD flags = 0;
  if (!::GetHandleInformation(value, &flags)) return false;
  // The value may name an object of the child's own: compare the objects
  // where the system can (Windows 10 and Wine can).
  using Compare = BOOL(WINAPI*)(HANDLE, HANDLE);
  auto compare = reinterpret_cast<Compare>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernelbase.dll"), "CompareObjectHandles")));
  HANDLE mine = ::OpenEventW(SYNCHRONIZE, FALSE, name);
  if (!compare || !mine) return true;
  bool same = compare(value, mine);
  ::CloseHandle(mine);
  return same;
}

struct Io {
  virtual ~Io() = default;
  virtual int read(char* buf, int n) = 0;  // 0 at the end, < 0 on failure
  virtual bool write(const std::string& s) = 0;
};

struct HandleIo : Io {
  HANDLE in, out;
  HandleIo(HANDLE i, HANDLE o) : in(i), out(o) {}
  int read(char* buf, int n) override {
    DWORD got = 0;
    if (::ReadFile(in, buf, n, &got, nullptr)) return static_cast<int>(got);
    return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  }
  bool write(const std::string& s) override {
    std::size_t at = 0;
    while (at < s.size()) {
      DWORD done = 0;
      if (!::WriteFile(out, s.data() + at, static_cast<DWORD>(s.size() - at), &done, nullptr)) return false;
      at += done;
    }
    return true;
  }
};

struct CrtIo : Io {
  int read(char* buf, int n) override { return ::_read(3, buf, n); }
  bool write(const std::string& s) override {
    std::size_t at = 0;
    while (at < s.size()) {
      int done = ::_write(4, s.data() + at, static_cast<unsigned>(s.size() - at));
      if (done <= 0) return false;
      at += static_cast<std::size_t>(done);
    }
    return true;
  }
};

int echo(Io& io) {
  std::string pending;
  char buf[16 * 1024];
  while (true) {
    int n = io.read(buf, sizeof buf);
    if (n == 0) return 0;
    if (n < 0) return kIoFailed;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending.find('\0')) != std::string::npos) {
      std::string reply = pending.substr(0, end + 1);
      std::transform(reply.begin(), reply.end(), reply.begin(),
                     [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
      if (!io.write(reply)) return kIoFailed;
      pending.erase(0, end + 1);
    }
  }
}

int browserChild(int argc, wchar_t** argv) {
  std::wstring mode = argv[2];
  HANDLE parentEvent = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(argv[3], nullptr, 10)));
  if (mode == L"idle") {
    if (HANDLE up = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[4])) ::SetEvent(up);
    ::SleepEx(120000, FALSE);
    return 0;
  }
  if (holdsParentsEvent(parentEvent, argv[4])) return kLeaked;

  std::optional<std::pair<HANDLE, HANDLE>> named;
  for (int i = 5; i < argc; ++i) {
    std::wstring_view a = argv[i];
    if (!a.starts_with(kSwitch)) continue;
    a.remove_prefix(std::wcslen(kSwitch));
    wchar_t* rest = nullptr;
    auto r = std::wcstoull(a.data(), &rest, 10);
    if (*rest != L',') return kNoSwitch;
    auto w = std::wcstoull(rest + 1, &rest, 10);
    if (*rest != L'\0') return kNoSwitch;
    named.emplace(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(r)),
                  reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(w)));
  }
  if (!named) return kNoSwitch;
  if (mode == L"crt") {
    intptr_t fd3 = ::_get_osfhandle(3), fd4 = ::_get_osfhandle(4);
    if (fd3 == -1 || fd4 == -1) return kNoCrtFds;
    if (reinterpret_cast<HANDLE>(fd3) != named->first || reinterpret_cast<HANDLE>(fd4) != named->second)
      return kCrtMismatch;
    CrtIo io;
    return echo(io);
  }
  HandleIo io(named->first, named->second);
  return echo(io);
}

const struct BrowserChildHook {
  BrowserChildHook() {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argv && argc >= 5 && std::wcscmp(argv[1], kPipeChildFlag) == 0) ::ExitProcess(browserChild(argc, argv));
    ::LocalFree(argv);
  }
} browserChildHook;

// Reads until `count` NUL-ended messages have come, or the stream ends.
std::vector<std::string> readMessages(PipeEnd& end, std::size_t count) {
  std::vector<std::string> out;
  std::string pending;
  char buf[4096];
  while (out.size() < count) {
    auto n = end.read(buf);
    if (!n) {
      ADD_FAILURE() << n.error().message;
      break;
    }
    if (*n == 0) break;
    pending.append(buf, *n);
    std::size_t at;
    while ((at = pending.find('\0')) != std::string::npos) {
      out.push_back(pending.substr(0, at));
      pending.erase(0, at + 1);
    }
  }
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string handleArg(HANDLE h) {
  return std::to_string(reinterpret_cast<std::uintptr_t>(h));
}

// ---------------------------------------------------------------------------

TEST(WinBrowserLaunch, TalksOverThePipePairAndInheritsNothingElse) {
  // Held inheritable while the child starts: it must not get it.
  std::wstring eventName = L"Local\\hv-browser-leak-" + std::to_wstring(::GetCurrentProcessId());
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  windows_detail::Handle event(::CreateEventW(&inheritable, TRUE, FALSE, eventName.c_str()));
  ASSERT_TRUE(event.valid());

  const std::vector<std::string> messages = {
      R"({"id":1,"method":"Target.setDiscoverTargets","params":{"discover":true}})",
      std::string(300 * 1024, 'x') + "end",  // more than the pipe holds at once
  };
  for (const char* mode : {"switch", "crt"}) {
    SCOPED_TRACE(mode);
    auto b = launchBrowser(
        exePath(), {toUtf8(kPipeChildFlag), mode, handleArg(event.get()), toUtf8(eventName), "--app=about:blank"});
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_GT(b->child.pid(), 0);
    // A child that gave up tells why by its exit status (ChildExit).
    auto exitStatus = [&] { return waitChild(b->child, std::chrono::seconds(30)).value_or(-2); };
    for (const auto& m : messages) ASSERT_TRUE(b->toBrowser->writeAll(m + '\0')) << "child exit " << exitStatus();
    auto replies = readMessages(*b->fromBrowser, messages.size());
    ASSERT_EQ(replies.size(), messages.size()) << "child exit " << exitStatus();
    for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(replies[i], upper(messages[i])) << i;

    // The end of our stream ends the child; the end of its stream follows,
    // which it would not if anybody else held the child's write end.
    b->toBrowser->close();
    auto status = waitChild(b->child, std::chrono::seconds(30));
    if (!status) killChild(b->child);
    EXPECT_EQ(status, 0);
    PipeEnd& from = *b->fromBrowser;
    auto tail = std::async(std::launch::async, [&] {
      char buf[16];
      return from.read(buf);
    });
    if (tail.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "no end of stream after the child exited: somebody else holds its write end";
      from.cancel();
    }
    auto r = tail.get();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, 0u);
    // Writing to a closed end is an error, not a crash.
    EXPECT_FALSE(b->toBrowser->writeAll("late"));
  }
}

TEST(WinBrowserLaunch, CancelEndsABlockedReadAndKillEndsTheChild) {
  std::wstring upName = L"Local\\hv-browser-up-" + std::to_wstring(::GetCurrentProcessId());
  windows_detail::Handle up(::CreateEventW(nullptr, TRUE, FALSE, upName.c_str()));
  ASSERT_TRUE(up.valid());
  auto b = launchBrowser(exePath(), {toUtf8(kPipeChildFlag), "idle", "0", toUtf8(upName)});
  ASSERT_TRUE(b) << b.error().message;
  // Wine holds back the end of a process that is still starting up.
  ASSERT_EQ(::WaitForSingleObject(up.get(), 30000), WAIT_OBJECT_0);

  PipeEnd& from = *b->fromBrowser;
  auto blocked = std::async(std::launch::async, [&] {
    char buf[64];
    return from.read(buf);
  });
  // Give the reader time to block in the system (cancel must work either way).
  ::Sleep(100);
  from.cancel();
  if (blocked.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "cancel() did not end the blocked read";
    killChild(b->child);  // the end of the stream frees the reader
  }
  auto r = blocked.get();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, 0u);
  char buf[8];
  auto again = from.read(buf);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u) << "a read after cancel() must not block";
  // The other end is not affected: the child still reads it.
  EXPECT_TRUE(b->toBrowser->writeAll(std::string("still open\0", 11)));

  ASSERT_TRUE(killChild(b->child));
  EXPECT_EQ(waitChild(b->child, std::chrono::minutes(1)), 1);
  EXPECT_TRUE(killChild(b->child)) << "ending an ended process is no error";
  Child none;
  EXPECT_FALSE(killChild(none));
}

TEST(WinBrowserLaunch, CloseEndsABlockedReadAndReleasesTheEnd) {
  auto b = launchBrowser(exePath(), {toUtf8(kPipeChildFlag), "switch", "0", "-"});
  ASSERT_TRUE(b) << b.error().message;

  PipeEnd& from = *b->fromBrowser;
  auto blocked = std::async(std::launch::async, [&] {
    char buf[64];
    return from.read(buf);
  });
  ::Sleep(100);  // time to block in the system (close must work either way)
  from.close();
  if (blocked.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "close() did not end the blocked read";
    killChild(b->child);
  }
  auto r = blocked.get();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, 0u);
  from.close();  // twice is harmless
  char buf[8];
  auto after = from.read(buf);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 0u);

  // The end is really gone: the child's answer finds nobody to read it.
  ASSERT_TRUE(b->toBrowser->writeAll(std::string("ping\0", 5)));
  auto status = waitChild(b->child, std::chrono::seconds(30));
  if (!status) killChild(b->child);
  EXPECT_EQ(status, kIoFailed);
}

TEST(WinBrowserLaunch, ProgramsThatCannotStartAreErrors) {
  testenv::TempDir tmp;
  struct Case {
    fs::path program;
    std::vector<std::string> args;
    base::ErrKind kind;
  };
  const Case cases[] = {
      {tmp / "没有这个浏览器.exe", {}, base::ErrKind::NotFound},
      {tmp / "没有这个目录" / "msedge.exe", {}, base::ErrKind::NotFound},
      {fs::path(), {}, base::ErrKind::NotFound},
      {exePath(), {"--app=\xFF"}, base::ErrKind::Decode},
  };
  for (const auto& c : cases) {
    auto b = launchBrowser(c.program, c.args);
    ASSERT_FALSE(b) << base::u8str(c.program);
    EXPECT_EQ(b.error().kind, c.kind) << b.error().message;
    if (!c.program.empty())
      EXPECT_NE(b.error().message.find(base::u8str(c.program)), std::string::npos) << b.error().message;
  }
}

// ---------------------------------------------------------------------------
// findBrowser. The user's App Paths values for both browsers and the three
// folder variables are replaced for the test (and put back): only the
// machine's registrations remain, which a real Windows has and Wine has not.

const wchar_t kAppPaths[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";

// The default value of HKCU App Paths\<exe> as it was, put back at the end.
class SavedAppPath {
 public:
  explicit SavedAppPath(const wchar_t* exe) : key_(std::wstring(kAppPaths) + exe) {
    HKEY k = nullptr;
    existed_ =
        ::RegOpenKeyExW(HKEY_CURRENT_USER, key_.c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &k) == ERROR_SUCCESS;
    if (!existed_) return;
    DWORD bytes = 0;
    if (::RegQueryValueExW(k, nullptr, nullptr, &type_, nullptr, &bytes) == ERROR_SUCCESS) {
      data_.resize(bytes);
      if (::RegQueryValueExW(k, nullptr, nullptr, &type_, data_.data(), &bytes) == ERROR_SUCCESS) {
        data_.resize(bytes);
        hadValue_ = true;
      }
    }
    ::RegDeleteValueW(k, nullptr);
    ::RegCloseKey(k);
  }
  ~SavedAppPath() {
    if (!existed_) {
      ::RegDeleteKeyW(HKEY_CURRENT_USER, key_.c_str());
      return;
    }
    HKEY k = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, key_.c_str(), 0, KEY_SET_VALUE, &k) != ERROR_SUCCESS) return;
    if (hadValue_)
      ::RegSetValueExW(k, nullptr, 0, type_, data_.data(), static_cast<DWORD>(data_.size()));
    else
      ::RegDeleteValueW(k, nullptr);
    ::RegCloseKey(k);
  }

  // Sets the default value (nullopt removes it).
  void set(std::optional<std::pair<DWORD, std::wstring>> value) const {
    HKEY k = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, key_.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    if (value) {
      const auto& text = value->second;
      EXPECT_EQ(::RegSetValueExW(k, nullptr, 0, value->first, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
                ERROR_SUCCESS);
    } else {
      ::RegDeleteValueW(k, nullptr);
    }
    ::RegCloseKey(k);
  }

 private:
  std::wstring key_;
  bool existed_ = false;
  bool hadValue_ = false;
  DWORD type_ = 0;
  std::vector<BYTE> data_;
};

class WinBrowserFind : public ::testing::Test {
 protected:
  testenv::TempDir tmp;
  SavedAppPath edge{L"msedge.exe"};
  SavedAppPath chrome{L"chrome.exe"};
  testenv::ScopedEnv x86{"ProgramFiles(x86)", base::u8str(tmp / "x86")};
  testenv::ScopedEnv pf{"ProgramFiles", base::u8str(tmp / "pf")};
  testenv::ScopedEnv lad{"LOCALAPPDATA", base::u8str(tmp / "lad")};
  testenv::ScopedEnv root{"HV_BROWSER_ROOT", base::u8str(tmp.path())};

  // A regular file, or a folder when the name ends in '/'.
  void make(const std::string& rel) {
    auto p = tmp / rel;
    fs::create_directories(rel.ends_with('/') ? p : p.parent_path());
    if (!rel.ends_with('/')) {
      HANDLE f = ::CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(f, INVALID_HANDLE_VALUE) << base::u8str(p);
      ::CloseHandle(f);
    }
  }
};

constexpr const char* kEdgeDir = "Microsoft/Edge/Application/msedge.exe";
constexpr const char* kChromeDir = "Google/Chrome/Application/chrome.exe";

struct Reg {
  DWORD type;
  const char* value;  // "{root}" stands for the test's folder
};

struct FindCase {
  const char* what;
  std::vector<std::string> files;   // under the test's folder
  std::optional<Reg> edge, chrome;  // the user's App Paths values
  const char* name;                 // nullptr: none found
  std::string path;                 // under the test's folder
};

std::wstring substituteRoot(std::string text, const fs::path& root) {
  if (auto at = text.find("{root}"); at != std::string::npos) text.replace(at, 6, base::u8str(root));
  return base::u8path(text).native();
}

TEST_F(WinBrowserFind, EdgeBeforeChromeUserBeforeFolders) {
  const std::string x86 = "x86/", pf = "pf/", lad = "lad/";
  const FindCase cases[] = {
      {"nothing installed", {}, {}, {}, nullptr, ""},
      {"Edge in Program Files", {pf + kEdgeDir}, {}, {}, "Microsoft Edge", pf + kEdgeDir},
      {"Edge in both: the 32-bit folder first",
       {pf + kEdgeDir, x86 + kEdgeDir},
       {},
       {},
       "Microsoft Edge",
       x86 + kEdgeDir},
      {"Chrome of the user only", {lad + kChromeDir}, {}, {}, "Google Chrome", lad + kChromeDir},
      {"Chrome: Program Files before the 32-bit one and the user's",
       {lad + kChromeDir, x86 + kChromeDir, pf + kChromeDir},
       {},
       {},
       "Google Chrome",
       pf + kChromeDir},
      {"Edge before Chrome", {lad + kChromeDir, pf + kEdgeDir}, {}, {}, "Microsoft Edge", pf + kEdgeDir},
      {"a folder is no program", {pf + kEdgeDir + "/", lad + kChromeDir}, {}, {}, "Google Chrome", lad + kChromeDir},
      {"the user's registration before the folders",
       {x86 + kEdgeDir, "mine/msedge.exe"},
       Reg{REG_SZ, "{root}\\mine\\msedge.exe"},
       {},
       "Microsoft Edge",
       "mine/msedge.exe"},
      {"a quoted registration",
       {"mine/msedge.exe"},
       Reg{REG_SZ, "\"{root}\\mine\\msedge.exe\""},
       {},
       "Microsoft Edge",
       "mine/msedge.exe"},
      {"an expandable registration",
       {"我的 浏览器/msedge.exe"},
       Reg{REG_EXPAND_SZ, "%HV_BROWSER_ROOT%\\我的 浏览器\\msedge.exe"},
       {},
       "Microsoft Edge",
       "我的 浏览器/msedge.exe"},
      {"a registration of a missing file counts for nothing",
       {pf + kEdgeDir},
       Reg{REG_SZ, "{root}\\gone\\msedge.exe"},
       {},
       "Microsoft Edge",
       pf + kEdgeDir},
      {"a registered folder counts for nothing",
       {"dir/msedge.exe/"},
       Reg{REG_SZ, "{root}\\dir\\msedge.exe"},
       {},
       nullptr,
       ""},
      {"a relative registration counts for nothing", {}, Reg{REG_SZ, "msedge.exe"}, {}, nullptr, ""},
      {"the user's Chrome does not beat an installed Edge",
       {pf + kEdgeDir, "mine/chrome.exe"},
       {},
       Reg{REG_SZ, "{root}\\mine\\chrome.exe"},
       "Microsoft Edge",
       pf + kEdgeDir},
      {"the user's Chrome before the folders' Chrome",
       {pf + kChromeDir, "mine/chrome.exe"},
       {},
       Reg{REG_SZ, "{root}\\mine\\chrome.exe"},
       "Google Chrome",
       "mine/chrome.exe"},
  };
  // With only our settings a browser found is one the machine registers, and
  // which one wins can no longer be told here.
  if (auto machine = findBrowser())
    GTEST_SKIP() << "this machine registers " << machine->name << " at " << base::u8str(machine->path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* sub : {"x86", "pf", "lad", "mine", "dir", "gone", "我的 浏览器"}) fs::remove_all(tmp / sub);
    for (const auto& f : c.files) make(f);
    edge.set(c.edge ? std::optional(std::pair(c.edge->type, substituteRoot(c.edge->value, tmp.path()))) : std::nullopt);
    chrome.set(c.chrome ? std::optional(std::pair(c.chrome->type, substituteRoot(c.chrome->value, tmp.path())))
                        : std::nullopt);
    auto found = findBrowser();
    if (!c.name) {
      EXPECT_FALSE(found) << base::u8str(found->path);
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, c.name);
    std::error_code ec;
    EXPECT_TRUE(fs::equivalent(found->path, tmp / c.path, ec)) << base::u8str(found->path);
    EXPECT_TRUE(found->path.is_absolute());
  }
}

// On any machine, Wine or a real Windows with its own Edge: the user's
// registration of an existing Edge is the one taken, and one of a missing
// file is not.
TEST_F(WinBrowserFind, UserRegistrationOfEdgeWinsWhereverItHolds) {
  edge.set(std::pair(DWORD{REG_SZ}, exePath().native()));
  auto found = findBrowser();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "Microsoft Edge");
  EXPECT_TRUE(fs::equivalent(found->path, exePath()));

  auto missing = tmp / "gone" / "msedge.exe";
  edge.set(std::pair(DWORD{REG_SZ}, missing.native()));
  found = findBrowser();
  if (found) EXPECT_NE(found->path, missing);
}

}  // namespace
}  // namespace platform
