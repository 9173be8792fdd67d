// Processes on Windows: command-line quoting, the environment block, working
// directory, exit status and the process handle's ownership; listing, image
// paths, ending others and ending ourselves.
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <random>

#include "base/paths.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sys.h"
#include "platform/windows/argv.h"
#include "platform/windows/wide.h"
#include "test_env.h"

namespace platform {
namespace {

using windows_detail::commandLine;
using windows_detail::quoteArg;
using windows_detail::splitCommandLine;
using windows_detail::toUtf8;

// ---------------------------------------------------------------------------
// The test binary doubles as the child of the spawn tests. Started with
// kReportFlag it writes what it was given (arguments as its runtime split
// them, working directory, a few variables) to a file and exits with 7; with
// kSleepFlag it waits until it is ended; with kExitNowFlag it ends itself
// through exitNow.

constexpr wchar_t kReportFlag[] = L"--hv-report-child";
constexpr wchar_t kSleepFlag[] = L"--hv-sleep-child";
constexpr wchar_t kExitNowFlag[] = L"--hv-exit-now-child";
constexpr const wchar_t* kReportedVars[] = {L"HV_SPAWN_X", L"HV_SPAWN_Y", L"ZZ_LAST", L"PATH"};

std::wstring envOf(const wchar_t* name) {
  wchar_t buf[512];
  ::SetLastError(ERROR_SUCCESS);
  DWORD n = ::GetEnvironmentVariableW(name, buf, 512);
  if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return L"(unset)";
  return n < 512 ? std::wstring(buf, n) : L"(long)";
}

int reportChild(int argc, wchar_t** argv) {
  std::wstring report;
  for (int i = 3; i < argc; ++i) report += L"arg:" + std::wstring(argv[i]) + L"\n";
  wchar_t cwd[1024];
  DWORD n = ::GetCurrentDirectoryW(1024, cwd);
  report += L"cwd:" + std::wstring(cwd, n < 1024 ? n : 0) + L"\n";
  for (const wchar_t* v : kReportedVars) report += L"env:" + std::wstring(v) + L"=" + envOf(v) + L"\n";
  // The order of the block as the child sees it.
  report += L"order:,";
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) {
      std::wstring_view entry(e);
      report += std::wstring(entry.substr(0, entry.find(L'=', 1))) + L",";
    }
    ::FreeEnvironmentStringsW(block);
  }
  report += L"\n";
  std::string bytes = toUtf8(report);
  HANDLE f = ::CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 2;
  DWORD done = 0;
  bool ok = ::WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) && done == bytes.size();
  ::CloseHandle(f);
  return ok ? 7 : 3;
}

// Standard output goes to the file argv[2], fully buffered, so what was
// written shows only if it was flushed; the destructor and the atexit handler
// write there too and must not run.
[[noreturn]] void exitNowChild(wchar_t** argv) {
  if (!::_wfreopen(argv[2], L"wb", stdout)) ::ExitProcess(90);
  std::setvbuf(stdout, nullptr, _IOFBF, 4096);
  struct Noisy {
    ~Noisy() { std::fputs("destructor ran\n", stdout); }
  };
  static Noisy noisy;
  std::atexit([] { std::fputs("atexit ran\n", stdout); });
  std::fputs("last words\n", stdout);
  exitNow(static_cast<int>(std::wcstol(argv[3], nullptr, 10)));
}

const struct SpawnChildHook {
  SpawnChildHook() {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argv && argc >= 3 && std::wcscmp(argv[1], kReportFlag) == 0) ::ExitProcess(reportChild(argc, argv));
    if (argv && argc >= 3 && std::wcscmp(argv[1], kSleepFlag) == 0) {
      // Says it is up (the event named by argv[2]), then waits to be ended.
      if (HANDLE up = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[2])) ::SetEvent(up);
      ::ExitProcess(::SleepEx(120000, FALSE));
    }
    if (argv && argc >= 4 && std::wcscmp(argv[1], kExitNowFlag) == 0) exitNowChild(argv);
    ::LocalFree(argv);
  }
} spawnChildHook;

std::vector<std::wstring> splitLikeTheRuntime(const std::wstring& line) {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &argc);
  std::vector<std::wstring> out(argv, argv + (argv ? argc : 0));
  ::LocalFree(argv);
  return out;
}

fs::path systemProgram(const wchar_t* name) {
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  return fs::path(std::wstring(dir, n)) / name;
}

// ---------------------------------------------------------------------------

struct QuoteCase {
  const wchar_t* arg;
  const wchar_t* quoted;
};

const QuoteCase kQuoteCases[] = {
    {L"plain", L"plain"},
    {L"", L"\"\""},
    {L"two words", L"\"two words\""},
    {L"tab\there", L"\"tab\there\""},
    {L"line\nbreak", L"\"line\nbreak\""},
    {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
    {L"\"", L"\"\\\"\""},
    {L"a\\b", L"a\\b"},  // backslashes alone stay as they are
    {L"\\\\server\\share", L"\\\\server\\share"},
    {L"trail\\", L"trail\\"},  // no quoting needed, so nothing doubled
    {L"C:\\dir with space\\", L"\"C:\\dir with space\\\\\""},
    {L"x\\\\ y\\\\", L"\"x\\\\ y\\\\\\\\\""},  // a run before the closing quote doubles
    {L"a\\\"b", L"\"a\\\\\\\"b\""},            // a run before a quote doubles, plus one
    {L"a\\\\\\\"b c", L"\"a\\\\\\\\\\\\\\\"b c\""},
    {L"中文 参数", L"\"中文 参数\""},
    {L"中文", L"中文"},
    {L"--window", L"--window"},
};

TEST(WinArgv, QuotesEachArgumentByTheRuntimeRules) {
  for (const auto& c : kQuoteCases) EXPECT_EQ(quoteArg(c.arg), std::wstring(c.quoted)) << toUtf8(c.arg);
}

TEST(WinArgv, EveryArgumentComesBackUnchanged) {
  const fs::path program = L"C:\\Program Files\\Kelvo 吧台\\halvard-counter.exe";
  std::vector<std::string> all;
  for (const auto& c : kQuoteCases) {
    std::vector<std::string> one{toUtf8(c.arg)};
    auto line = commandLine(program, one);
    ASSERT_TRUE(line);
    auto back = splitLikeTheRuntime(*line);
    ASSERT_EQ(back.size(), 2u) << toUtf8(*line);
    EXPECT_EQ(back[0], program.native());
    EXPECT_EQ(back[1], std::wstring(c.arg)) << toUtf8(*line);
    all.push_back(one[0]);
  }
  auto line = commandLine(program, all);
  ASSERT_TRUE(line);
  auto back = splitLikeTheRuntime(*line);
  ASSERT_EQ(back.size(), all.size() + 1);
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(toUtf8(back[i + 1]), all[i]);
}

TEST(WinArgv, SplitsCommandLinesAsTheSystemDoes) {
  const wchar_t* lines[] = {
      L"prog.exe",
      L"\"C:\\Program Files\\x.exe\" --window",
      L"prog  a\tb   c ",
      L"prog \"two words\" \"\" end",
      L"prog a\\b \\\\server\\share trail\\",
      L"prog a\\\"b \"c\\\\\" d",
      L"prog \"a\"\"b\" \"x\"\"\"y\" \"\"\"\"",
      L"prog a\"b c\"d e",
      L"prog \"unterminated arg",
      L"\"C:\\a\\\" rest",
      L"prog 中文 \"中 文\"",
      L"C:\\dir\\prog.exe\"x\" y",
  };
  for (const wchar_t* line : lines) EXPECT_EQ(splitCommandLine(line), splitLikeTheRuntime(line)) << toUtf8(line);
}

TEST(WinArgv, RefusesWhatCannotBeSaid) {
  struct Case {
    fs::path program;
    std::vector<std::string> args;
    base::ErrKind kind;
  };
  const Case cases[] = {
      {fs::path(), {}, base::ErrKind::NotFound},
      {fs::path(L"C:\\a\"b.exe"), {}, base::ErrKind::Decode},
      {fs::path(L"C:\\x.exe"), {"ok", "\xFF"}, base::ErrKind::Decode},
      {fs::path(L"C:\\x.exe"), {std::string("a\0b", 3)}, base::ErrKind::Decode},
      {fs::path(L"C:\\x.exe"), {std::string(40000, 'a')}, base::ErrKind::TooLarge},
  };
  for (const auto& c : cases) {
    auto line = commandLine(c.program, c.args);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().kind, c.kind) << line.error().message;
  }
}

TEST(WinSpawn, ChildGetsArgumentsFolderAndExactlyTheGivenEnvironment) {
  testenv::TempDir tmp;
  auto cwd = tmp / "工作 目录";
  ASSERT_TRUE(fs::create_directory(cwd));
  auto report = tmp / "报告.txt";
  std::vector<std::string> args{toUtf8(kReportFlag), base::u8str(report),    "中文 参数",        "",
                                "say \"hi\"",        "C:\\dir with space\\", "\\\\server\\share"};
  std::vector<std::string> env{
      "ZZ_LAST=1", "HV_SPAWN_X=旧值", "hv_spawn_y=小写名字",
      "HV_SPAWN_X=新值 = 带等号",  // the later entry for a name wins
  };
  // The runtime of the child needs the system folder to start.
  if (auto root = platform::env("SystemRoot")) env.push_back("SystemRoot=" + *root);

  auto child = spawn({.program = exePath(), .args = args, .cwd = cwd, .env = env, .hidden = true});
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_GT(child->pid(), 0);
  ASSERT_EQ(waitChild(*child, std::chrono::minutes(2)), 7);

  auto text = readFileCapped(report, 64 * 1024);
  ASSERT_TRUE(text);
  std::string expected =
      "arg:中文 参数\n"
      "arg:\n"
      "arg:say \"hi\"\n"
      "arg:C:\\dir with space\\\n"
      "arg:\\\\server\\share\n";
  ASSERT_TRUE(text->starts_with(expected)) << *text;
  auto cwdLine = text->find("cwd:");
  ASSERT_NE(cwdLine, std::string::npos);
  auto cwdEnd = text->find('\n', cwdLine);
  auto reportedCwd = base::u8path(text->substr(cwdLine + 4, cwdEnd - cwdLine - 4));
  EXPECT_TRUE(fs::equivalent(reportedCwd, cwd)) << base::u8str(reportedCwd);
  EXPECT_NE(text->find("env:HV_SPAWN_X=新值 = 带等号\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("env:HV_SPAWN_Y=小写名字\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("env:ZZ_LAST=1\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("env:PATH=(unset)\n"), std::string::npos) << "nothing inherited: " << *text;
  // The system keeps the block sorted by name, ignoring case, and looks
  // names up in that order.
  auto order = text->substr(text->find("order:"));
  auto x = order.find(",HV_SPAWN_X,"), y = order.find(",hv_spawn_y,"), z = order.find(",ZZ_LAST,");
  ASSERT_NE(x, std::string::npos) << order;
  EXPECT_LT(x, y) << order;
  EXPECT_LT(y, z) << order;
  EXPECT_EQ(order.find(",HV_SPAWN_X,", x + 1), std::string::npos) << "one entry per name: " << order;
}

TEST(WinSpawn, InheritsTheEnvironmentWhenNoneIsGiven) {
  testenv::TempDir tmp;
  testenv::ScopedEnv x("HV_SPAWN_X", "继承");
  auto report = tmp / "r.txt";
  auto child = spawn({.program = exePath(), .args = {toUtf8(kReportFlag), base::u8str(report)}, .hidden = true});
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_EQ(waitChild(*child, std::chrono::minutes(2)), 7);
  auto text = readFileCapped(report, 64 * 1024);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("env:HV_SPAWN_X=继承\n"), std::string::npos) << *text;
}

TEST(WinSpawn, ExitStatusOfASystemProgram) {
  auto cmd = systemProgram(L"cmd.exe");
  for (int code : {0, 7, 255}) {
    auto child = spawn({.program = cmd, .args = {"/c", "exit " + std::to_string(code)}, .hidden = true});
    ASSERT_TRUE(child) << child.error().message;
    EXPECT_EQ(waitChild(*child, std::nullopt), code);
  }
  // Detached: nothing to wait for, and nothing left open.
  EXPECT_TRUE(spawnDetached({.program = cmd, .args = {"/c", "exit 0"}, .hidden = true}));
}

TEST(WinSpawn, FailuresAreErrorsNotProcesses) {
  testenv::TempDir tmp;
  struct Case {
    SpawnOpts opts;
    base::ErrKind kind;
  };
  const Case cases[] = {
      {{.program = tmp / "没有这个程序.exe"}, base::ErrKind::NotFound},
      {{.program = fs::path()}, base::ErrKind::NotFound},
      {{.program = exePath(), .args = {"\xFF\xFE"}}, base::ErrKind::Decode},
      {{.program = exePath(), .env = std::vector<std::string>{"NO_EQUALS_SIGN"}}, base::ErrKind::Decode},
      {{.program = exePath(), .env = std::vector<std::string>{"BAD=\xC3"}}, base::ErrKind::Decode},
      {{.program = exePath(), .cwd = tmp / "没有这个目录"}, base::ErrKind::NotFound},
  };
  for (const auto& c : cases) {
    auto child = spawn(c.opts);
    ASSERT_FALSE(child) << base::u8str(c.opts.program);
    EXPECT_EQ(child.error().kind, c.kind) << child.error().message;
    EXPECT_FALSE(child.error().message.empty());
    EXPECT_FALSE(spawnDetached(c.opts));
  }
}

TEST(WinSpawn, WaitWithALimitAndHandleOwnership) {
  // Wine holds back the end of a process that is still starting up, so the
  // child is ended only once it has said it runs.
  std::wstring upName = L"Local\\hv-sleep-child-up-" + std::to_wstring(::GetCurrentProcessId());
  HANDLE up = ::CreateEventW(nullptr, TRUE, FALSE, upName.c_str());
  ASSERT_TRUE(up);
  auto started = spawn({.program = exePath(), .args = {toUtf8(kSleepFlag), toUtf8(upName)}, .hidden = true});
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(::WaitForSingleObject(up, 30000), WAIT_OBJECT_0);
  ::CloseHandle(up);
  Child child = std::move(*started);
  EXPECT_FALSE(started->valid());
  EXPECT_EQ(started->handle(), 0);
  ASSERT_TRUE(child.valid());
  HANDLE h = reinterpret_cast<HANDLE>(child.handle());
  EXPECT_EQ(waitChild(child, std::chrono::milliseconds(0)), std::nullopt);
  EXPECT_EQ(waitChild(child, std::chrono::milliseconds(50)), std::nullopt);
  ASSERT_TRUE(::TerminateProcess(h, 3));
  EXPECT_EQ(waitChild(child, std::nullopt), 3);
  EXPECT_EQ(waitChild(child, std::chrono::milliseconds(0)), 3);  // asking again gives the same answer

  // Move-assigning over a Child releases the handle it had.
  auto other = spawn({.program = systemProgram(L"cmd.exe"), .args = {"/c", "exit 5"}, .hidden = true});
  ASSERT_TRUE(other);
  child = std::move(*other);
  DWORD flags = 0;
  EXPECT_FALSE(::GetHandleInformation(h, &flags)) << "the first handle was not closed";
  EXPECT_EQ(waitChild(child, std::nullopt), 5);

  HANDLE last = reinterpret_cast<HANDLE>(child.handle());
  { Child gone = std::move(child); }
  EXPECT_FALSE(::GetHandleInformation(last, &flags)) << "the destructor did not close the handle";

  Child empty;
  EXPECT_EQ(waitChild(empty, std::nullopt), -1);
}

// ---------------------------------------------------------------------------
// Listing, naming and ending processes.

// Starts `program` (this test binary or a copy of it) as a sleeping child and
// waits until it says it runs: Wine holds back the end of a process that is
// still starting up.
base::Result<Child> startSleeper(const fs::path& program) {
  static int count = 0;
  std::wstring upName =
      L"Local\\hv-sleeper-up-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++count);
  windows_detail::Handle up(::CreateEventW(nullptr, TRUE, FALSE, upName.c_str()));
  if (!up.valid()) return base::fail("CreateEventW failed");
  auto child = spawn({.program = program, .args = {toUtf8(kSleepFlag), toUtf8(upName)}, .hidden = true});
  if (!child) return child;
  if (::WaitForSingleObject(up.get(), 30000) != WAIT_OBJECT_0) {
    (void)killChild(*child);
    return base::fail("the child did not start");
  }
  return child;
}

bool listed(long pid) {
  auto ids = listProcessIds();
  return std::find(ids.begin(), ids.end(), pid) != ids.end();
}

// Ids are multiples of 4 and far smaller than this.
constexpr long kUnusedPid = 0x7FFFFFFC;

TEST(WinProcessList, ChildIsListedWithItsImageAndEndsWithCodeZero) {
  auto child = startSleeper(exePath());
  ASSERT_TRUE(child) << child.error().message;
  auto image = processImagePath(child->pid());
  EXPECT_TRUE(samePath(image, exePath())) << base::u8str(image) << " vs " << base::u8str(exePath());
  EXPECT_TRUE(samePath(processImagePath(static_cast<long>(::GetCurrentProcessId())), exePath()));
  EXPECT_TRUE(listed(child->pid()));
  EXPECT_TRUE(listed(static_cast<long>(::GetCurrentProcessId())));
  EXPECT_FALSE(listed(0));
  for (long pid : {0L, -1L, kUnusedPid}) EXPECT_EQ(processImagePath(pid), fs::path()) << pid;

  // Ourselves and ids that name no process are skipped; the child, named
  // twice, is ended once. Left alone it would sleep on for two minutes.
  long self = static_cast<long>(::GetCurrentProcessId());
  endProcesses({0, -1, self, kUnusedPid, child->pid(), child->pid()}, std::chrono::milliseconds(0),
               std::chrono::seconds(30));
  EXPECT_EQ(waitChild(*child, std::chrono::milliseconds(0)), 0) << "ended, with exit code 0";
}

// Wine has one user and one session, so only the "ours" side shows here.
TEST(WinProcessList, OwnProcessesAreOfThisUserAndSession) {
  auto child = startSleeper(exePath());
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_TRUE(sameUserAndSession(child->pid()));
  EXPECT_TRUE(sameUserAndSession(static_cast<long>(::GetCurrentProcessId())));
  for (long pid : {0L, -1L, kUnusedPid}) EXPECT_FALSE(sameUserAndSession(pid)) << pid;
  endProcesses({child->pid()}, std::chrono::milliseconds(0), std::chrono::seconds(30));
  EXPECT_EQ(waitChild(*child, std::chrono::milliseconds(0)), 0);
}

TEST(WinProcessList, RenamedRunningProgramShowsItsNewName) {
  testenv::TempDir tmp;
  const fs::path prog = tmp / "x.exe", old = tmp / "x.exe.old";
  ASSERT_TRUE(::CopyFileW(exePath().c_str(), prog.c_str(), TRUE));
  auto child = startSleeper(prog);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_TRUE(samePath(processImagePath(child->pid()), prog)) << base::u8str(processImagePath(child->pid()));
  ASSERT_TRUE(::MoveFileExW(prog.c_str(), old.c_str(), 0)) << "a running program can be renamed: " << ::GetLastError();
  auto image = processImagePath(child->pid());
  bool wineKeepsOldName = testenv::underWine() && samePath(image, prog);
  endProcesses({child->pid()}, std::chrono::milliseconds(0), std::chrono::seconds(30));
  EXPECT_EQ(waitChild(*child, std::chrono::milliseconds(0)), 0);
  if (wineKeepsOldName) GTEST_SKIP() << "Wine keeps the name the program was started under: " << base::u8str(image);
  EXPECT_TRUE(samePath(image, old)) << base::u8str(image);
}

TEST(WinSpawn, AFileThatIsNoProgramDoesNotStart) {
  testenv::TempDir tmp;
  std::string garbage(4096, '\0');
  std::mt19937 rng(7);
  for (auto& ch : garbage) ch = static_cast<char>(rng() % 200 + 40);  // no "MZ" header
  ASSERT_TRUE(writeFileAtomic(tmp / "garbage.exe", garbage));
  ASSERT_TRUE(writeFileAtomic(tmp / "empty.exe", ""));
  for (const char* name : {"garbage.exe", "empty.exe"}) {
    auto child = spawn({.program = tmp / name, .hidden = true});
    ASSERT_FALSE(child) << name << " started as " << child->pid();
    EXPECT_EQ(child.error().sys, ERROR_BAD_EXE_FORMAT) << child.error().message;
    EXPECT_EQ(child.error().kind, base::ErrKind::Io);
    EXPECT_NE(child.error().message.find(name), std::string::npos) << child.error().message;
  }
}

TEST(WinExitNow, FlushesTheStreamsAndRunsNothingElse) {
  testenv::TempDir tmp;
  for (int status : {0, 3, 200}) {
    auto out = tmp / ("out-" + std::to_string(status) + ".txt");
    auto child = spawn({.program = exePath(),
                        .args = {toUtf8(kExitNowFlag), base::u8str(out), std::to_string(status)},
                        .hidden = true});
    ASSERT_TRUE(child) << child.error().message;
    EXPECT_EQ(waitChild(*child, std::chrono::minutes(2)), status);
    auto text = readFileCapped(out, 4096);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, "last words\n");
  }
}

}  // namespace
}  // namespace platform
