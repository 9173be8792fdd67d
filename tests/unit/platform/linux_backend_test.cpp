#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "platform/autostart.h"
#include "platform/browser.h"
#include "platform/files.h"
#include "platform/instance.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/sys.h"
#include "test_env.h"

namespace platform {
namespace {

TEST(LinuxAutostart, EntryRoundTripsAwkwardPaths) {
  testenv::TempDir dir;
  testenv::ScopedEnv cfg("XDG_CONFIG_HOME", dir.path().string());
  EXPECT_FALSE(autostartGet("x"));
  for (std::string cmd :
       {std::string("\"/opt/kelvo/halvard-counter\""), std::string("\"/home/张三/程序 目录/halvard-counter\""),
        std::string("\"/tmp/we$ird`dir\\x/100%/a\"")}) {
    ASSERT_TRUE(autostartSet("Kelvo智能控制-吧台端", cmd));
    EXPECT_EQ(autostartGet("Kelvo智能控制-吧台端"), cmd);
  }
  auto text = *platform::readFileCapped(dir / "autostart/kelvo-counter.desktop", 4096);
  EXPECT_NE(text.find("Name=Kelvo智能控制-吧台端\n"), std::string::npos);
  EXPECT_NE(text.find("Exec=\"/tmp/we\\\\$ird\\\\`dir\\\\\\\\x/100%%/a\"\n"), std::string::npos) << text;
  autostartRemove("x");
  EXPECT_FALSE(autostartGet("x"));
}

TEST(LinuxSingleton, SecondHolderIsToldItExists) {
  testenv::TempDir dir;
  testenv::ScopedEnv rt("XDG_RUNTIME_DIR", dir.path().string());
  ASSERT_EQ(singletonAcquire("HvTestLock"), Singleton::Acquired);
  // A second open of the same lock, even in this process, finds it taken.
  EXPECT_EQ(singletonAcquire("HvTestLock"), Singleton::Exists);
  singletonRelease();
  EXPECT_EQ(singletonAcquire("HvTestLock"), Singleton::Acquired);
  singletonRelease();
}

TEST(LinuxActivation, FindsOnlyTheExactTitle) {
  testenv::TempDir dir;
  testenv::ScopedEnv rt("XDG_RUNTIME_DIR", dir.path().string());
  EXPECT_FALSE(activateWindow("吧台端 v1.7.14"));
  std::atomic<int> raised{0};
  auto server = serveActivation("吧台端 v1.7.14", [&] { ++raised; });
  ASSERT_TRUE(server);
  EXPECT_FALSE(activateWindow("吧台端 v1.7.1"));
  EXPECT_TRUE(activateWindow("吧台端 v1.7.14"));
  EXPECT_EQ(raised, 1);
  server.reset();
  EXPECT_FALSE(activateWindow("吧台端 v1.7.14"));
}

TEST(LinuxProcess, SpawnPassesArgsCwdAndEnvironment) {
  testenv::TempDir dir;
  auto out = dir / "out.txt";
  auto c = spawn({.program = "/bin/sh",
                  .args = {"-c", "printf '%s|%s|%s' \"$1\" \"$PWD\" \"$HV_X\" > out.txt", "sh", "two words"},
                  .cwd = dir.path(),
                  .env = std::vector<std::string>{"HV_X=set", "PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(c);
  EXPECT_EQ(waitChild(*c, std::chrono::seconds(10)), 0);
  EXPECT_EQ(*platform::readFileCapped(out, 1000), "two words|" + dir.path().string() + "|set");
  auto missing = spawn({.program = dir / "nope"});
  EXPECT_FALSE(missing);
}

// The browser's pipe pair: it reads fd 3 and writes fd 4, and nothing else of
// ours reaches it. `cat` stands in for the browser.
TEST(LinuxBrowserLaunch, PipeReachesFds3And4AndEndsWithTheBrowser) {
  int leak = ::fcntl(1, F_DUPFD, 20);  // not close-on-exec: must not reach the browser
  auto b = launchBrowser("/bin/sh", {"-c", "ls /proc/self/fd > /dev/null; [ -e /proc/self/fd/" + std::to_string(leak) +
                                               " ] && exit 9; cat <&3 >&4"});
  ::close(leak);
  ASSERT_TRUE(b) << b.error().message;
  ASSERT_TRUE(b->toBrowser->writeAll(std::string("{\"id\":1}\0", 9)));
  b->toBrowser->close();
  std::string got;
  char buf[64];
  while (true) {
    auto n = b->fromBrowser->read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, std::string("{\"id\":1}\0", 9));
  EXPECT_EQ(waitChild(b->child, std::chrono::seconds(10)), 0);

  auto missing = launchBrowser("/nonexistent/browser", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, base::ErrKind::NotFound);
}

TEST(LinuxBrowserLaunch, CancelWakesABlockedReadAndKillEndsASilentBrowser) {
  auto b = launchBrowser("/bin/sleep", {"60"});
  ASSERT_TRUE(b) << b.error().message;
  std::thread reader([&] {
    char buf[16];
    auto n = b->fromBrowser->read(buf);
    EXPECT_TRUE(n && *n == 0);
  });
  b->fromBrowser->cancel();
  reader.join();
  char buf[16];
  EXPECT_EQ(b->fromBrowser->read(buf).value_or(99), 0u) << "a cancelled end stays at its end";
  EXPECT_TRUE(killChild(b->child));
  EXPECT_EQ(waitChild(b->child, std::chrono::seconds(10)), -1);  // killed by a signal
  Child none;
  EXPECT_FALSE(killChild(none)) << "no process: an error, never a signal to our own group";
}

// A terminate request that arrives while the tray is taking its handler
// away: onTerminate(nullptr) must not return while the handler still runs,
// or the handler would use what the caller frees next (ASan would say so).
TEST(LinuxTerminateDeathTest, RemovingTheHandlerWaitsForARunningOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto raceAndFree = [] {
    auto state = std::make_unique<std::atomic<int>>(0);
    std::atomic<bool> inside{false};
    onTerminate([&inside, p = state.get()] {
      inside = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      p->store(1);
    });
    ::kill(::getpid(), SIGTERM);
    while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    onTerminate(nullptr);
    int seen = state->load();
    state.reset();
    std::_Exit(seen == 1 ? 0 : 1);
  };
  EXPECT_EXIT(raceAndFree(), ::testing::ExitedWithCode(0), "");
}

TEST(LinuxTerminateDeathTest, ASecondRequestEndsTheProcessWhileTheFirstHangs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto hangThenAskAgain = [] {
    std::atomic<bool> inside{false};
    onTerminate([&inside] {
      inside = true;
      std::this_thread::sleep_for(std::chrono::hours(1));
    });
    ::kill(::getpid(), SIGTERM);
    while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::kill(::getpid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::hours(1));
  };
  EXPECT_EXIT(hangThenAskAgain(), ::testing::ExitedWithCode(128 + SIGTERM), "");
}

TEST(LinuxNet, InterfaceListHasLoopback) {
  auto list = interfaces();
  ASSERT_TRUE(list);
  bool lo = false;
  for (const auto& i : *list)
    if (i.loopback) lo = true;
  EXPECT_TRUE(lo);
}

// ---------------------------------------------------------------------------
// Listing, naming and ending processes; starts that cannot happen.

// An id no process can have: one above the kernel's limit.
long unusedPid() {
  auto text = readFileCapped("/proc/sys/kernel/pid_max", 64);
  return text ? std::stol(*text) + 1 : 1L << 23;
}

bool listed(long pid) {
  auto ids = listProcessIds();
  return std::find(ids.begin(), ids.end(), pid) != ids.end();
}

void writeFile(const fs::path& p, std::string_view bytes, fs::perms mode) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  fs::permissions(p, mode);
}

bool appears(const fs::path& p) {
  for (int i = 0; i < 3000 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fs::exists(p);
}

// How a child of ours ended, without waiting for it: "running" when it has
// not ended yet.
std::string howEnded(const Child& c) {
  int st = 0;
  if (::waitpid(static_cast<pid_t>(c.pid()), &st, WNOHANG) != c.pid()) return "running";
  if (WIFSIGNALED(st)) return "signal " + std::to_string(WTERMSIG(st));
  return "exit " + std::to_string(WEXITSTATUS(st));
}

TEST(LinuxProcessList, ImagePathFollowsTheProgramFileThroughRenameAndDelete) {
  testenv::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  fs::copy_file("/bin/sleep", base / "prog");
  fs::permissions(base / "prog", fs::perms(0755));
  auto c = spawn({.program = base / "prog", .args = {"60"}});
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(processImagePath(c->pid()), base / "prog");

  // What a swap does to a program that still runs.
  fs::rename(base / "prog", base / "prog.old");
  EXPECT_EQ(processImagePath(c->pid()), base / "prog.old");
  EXPECT_TRUE(listed(c->pid()));
  EXPECT_TRUE(listed(::getpid()));
  EXPECT_FALSE(listed(0));

  fs::remove(base / "prog.old");
  EXPECT_EQ(processImagePath(c->pid()).string(), (base / "prog.old").string() + " (deleted)");

  ASSERT_TRUE(killChild(*c));
  EXPECT_EQ(waitChild(*c, std::nullopt), -1);
  EXPECT_FALSE(listed(c->pid()));
  EXPECT_EQ(processImagePath(c->pid()), fs::path()) << "a reaped process has no image";
  for (long pid : {0L, -1L, unusedPid()}) EXPECT_EQ(processImagePath(pid), fs::path()) << pid;
}

// Each child says it is ready (after setting up its TERM handling) and then
// runs until ended. Every call also names ids that must be skipped: one that
// no process has, and the child twice.
TEST(LinuxEndProcesses, TermFirstThenKillWhatOutlivesTheGrace) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    const char* script;
    milliseconds grace, wait;
    const char* ended;
  };
  // With an hour to spare, a call that missed an end would hang rather than
  // return early; an unreaped (zombie) child must count as ended.
  const Case cases[] = {
      {"ends on TERM", ": > ready; exec sleep 60", hours(1), milliseconds(0), "signal 15"},
      {"exits by itself on TERM", "trap 'exit 3' TERM; : > ready; while :; do sleep 0.05; done", hours(1),
       milliseconds(0), "exit 3"},
      {"ignores TERM", "trap '' TERM; : > ready; exec sleep 60", milliseconds(200), hours(1), "signal 9"},
      {"ignores TERM, no grace", "trap '' TERM; : > ready; exec sleep 60", milliseconds(0), hours(1), "signal 9"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    testenv::TempDir dir;
    auto c = spawn({.program = "/bin/sh", .args = {"-c", k.script}, .cwd = dir.path()});
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_TRUE(appears(dir / "ready"));
    endProcesses({unusedPid(), c->pid(), c->pid()}, k.grace, k.wait);
    EXPECT_EQ(howEnded(*c), k.ended);
  }
}

// 0 and negative ids name process groups, and this process is not among the
// ones to end: a signal to any of them would end the child running this
// (-1, every process of ours, is left out: if it failed it would end them all).
TEST(LinuxEndProcessesDeathTest, NeverSignalsItselfOrAProcessGroup) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto endOurselves = [] {
    if (::setpgid(0, 0) != 0) std::_Exit(2);  // a group of our own: a group signal reaches only us
    long self = ::getpid();
    endProcesses({0, -self, self}, std::chrono::milliseconds(0), std::chrono::milliseconds(0));
    std::_Exit(0);
  };
  EXPECT_EXIT(endOurselves(), ::testing::ExitedWithCode(0), "");
}

TEST(LinuxProcess, StartsThatCannotHappenAreErrors) {
  testenv::TempDir dir;
  std::string garbage(4096, '\0');
  std::mt19937 rng(7);
  for (auto& ch : garbage) ch = static_cast<char>(rng() % 200 + 40);  // no "#!", no ELF header
  writeFile(dir / "garbage", garbage, fs::perms(0755));
  writeFile(dir / "empty", "", fs::perms(0755));
  writeFile(dir / "script.sh", "#!/bin/sh\necho hi\n", fs::perms(0644));
  writeFile(dir / "stray-interpreter", "#!/nonexistent/interpreter\n", fs::perms(0755));
  struct Case {
    SpawnOpts opts;
    base::ErrKind kind;
    int sys;
  };
  const Case cases[] = {
      {{.program = dir / "garbage"}, base::ErrKind::Io, ENOEXEC},
      {{.program = dir / "empty"}, base::ErrKind::Io, ENOEXEC},
      {{.program = dir / "script.sh"}, base::ErrKind::Io, EACCES},  // not executable
      {{.program = dir.path()}, base::ErrKind::Io, EACCES},
      {{.program = dir / "nope"}, base::ErrKind::NotFound, ENOENT},
      {{.program = dir / "stray-interpreter"}, base::ErrKind::NotFound, ENOENT},
      {{.program = "/bin/true", .cwd = dir / "no-such-folder"}, base::ErrKind::NotFound, ENOENT},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.opts.program.string());
    auto c = spawn(k.opts);
    ASSERT_FALSE(c) << "started as " << c->pid();
    EXPECT_EQ(c.error().kind, k.kind);
    EXPECT_EQ(c.error().sys, k.sys) << c.error().message;
    EXPECT_NE(c.error().message.find(k.opts.program.string()), std::string::npos) << c.error().message;
    EXPECT_FALSE(spawnDetached(k.opts));
  }
}

// Standard error is fully buffered here, so its text shows only if it was
// flushed; the destructor and the atexit handler must not run.
TEST(LinuxExitNowDeathTest, FlushesTheStreamsAndRunsNothingElse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using ::testing::HasSubstr;
  for (int status : {0, 3, 200}) {
    auto leave = [status] {
      struct Noisy {
        ~Noisy() { std::fputs("destructor ran\n", stderr); }
      };
      static Noisy noisy;
      std::atexit([] { std::fputs("atexit ran\n", stderr); });
      std::setvbuf(stderr, nullptr, _IOFBF, 4096);
      std::fputs("last words\n", stderr);
      exitNow(status);
    };
    EXPECT_EXIT(leave(), ::testing::ExitedWithCode(status),
                ::testing::AllOf(HasSubstr("last words"), ::testing::Not(HasSubstr("ran"))));
  }
}

TEST(LinuxMachineGuid, ReadsMachineId) {
  std::ifstream f("/etc/machine-id");
  std::string id;
  std::getline(f, id);
  if (id.find_first_not_of(" \t\r\n") == std::string::npos) {
    EXPECT_FALSE(machineGuid());
    return;
  }
  auto got = machineGuid();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, id);
}

}  // namespace
}  // namespace platform
