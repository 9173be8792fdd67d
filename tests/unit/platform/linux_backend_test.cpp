#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/files.h"
#include "platform/autostart.h"
#include "platform/browser.h"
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
  for (std::string cmd : {std::string("\"/opt/kelvo/halvard-counter\""),
                          std::string("\"/home/张三/程序 目录/halvard-counter\""),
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
  auto b = launchBrowser("/bin/sh", {"-c", "ls /proc/self/fd > /dev/null; [ -e /proc/self/fd/" +
                                               std::to_string(leak) + " ] && exit 9; cat <&3 >&4"});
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

}  // namespace
}  // namespace platform
