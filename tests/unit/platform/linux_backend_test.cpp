#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "platform/autostart.h"
#include "platform/browser.h"
#include "platform/files.h"
#include "platform/instance.h"
#include "platform/net.h"
#include "platform/ports.h"
#include "platform/process.h"
#include "platform/sys.h"
#include "test_env.h"
#include "update/swap.h"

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

// --- Another account on the same machine.

constexpr uid_t kNobody = 65534;

// A process of the user `nobody` (we are root) running `program` with `args`;
// it says it is up on a pipe. Ended and reaped by the destructor.
class OtherUser {
 public:
  // `listenPort` >= 0: listen on 127.0.0.1:listenPort (0: any) before saying so.
  OtherUser(const fs::path& program, std::vector<std::string> args, int listenPort = -1) {
    int up[2];
    if (::pipe2(up, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      int lfd = -1;
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(90);
      std::uint16_t port = 0;
      if (listenPort >= 0) {
        lfd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(listenPort));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 4) != 0 ||
            ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
          ::_exit(91);
        port = ntohs(a.sin_port);
        ::fcntl(lfd, F_SETFD, 0);  // kept across the exec
      }
      (void)!::write(up[1], &port, sizeof port);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(92);
    }
    ::close(up[1]);
    if (::read(up[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(up[0]);
    // Up once it runs the program (after its exec).
    for (int i = 0; i < 500 && processImagePath(pid_) != program; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~OtherUser() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  long pid() const { return pid_; }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// A copy of /bin/sleep that `nobody` may run too.
fs::path sharedProgram(const testenv::TempDir& dir) {
  const fs::path base = fs::canonical(dir.path());
  fs::permissions(base, fs::perms(0755));
  fs::copy_file("/bin/sleep", base / "prog");
  fs::permissions(base / "prog", fs::perms(0755));
  return base / "prog";
}

TEST(LinuxRuntimeDir, AFallbackInTheSharedTempFolderIsUsedOnlyWhenOurs) {
  testenv::TempDir tmp, cache;
  testenv::ScopedEnv rt("XDG_RUNTIME_DIR", std::nullopt);
  testenv::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  testenv::ScopedEnv xdgCache("XDG_CACHE_HOME", cache.path().string());
  const std::string name = names().program + "-" + std::to_string(::getuid());
  const fs::path shared = tmp.path() / name, own = cache.path() / (name + "-runtime");

  EXPECT_EQ(knownDir(Known::Runtime), shared);
  EXPECT_EQ(testenv::posixMode(shared), 0700u);

  // Made first by someone else (or open to others, or a link): our cache
  // folder instead, and the lock works there.
  std::vector<std::function<void()>> takeovers = {
      [&] { fs::permissions(shared, fs::perms(0755), fs::perm_options::replace); },
      [&] {
        fs::remove(shared);
        fs::create_directory_symlink(cache.path(), shared);
      },
  };
  if (::geteuid() == 0)
    takeovers.push_back([&] {
      fs::remove(shared);
      fs::create_directory(shared);
      fs::permissions(shared, fs::perms(0700), fs::perm_options::replace);
      ASSERT_EQ(::chown(shared.c_str(), kNobody, kNobody), 0);
    });
  for (auto& takeover : takeovers) {
    takeover();
    EXPECT_EQ(knownDir(Known::Runtime), own);
    EXPECT_EQ(testenv::posixMode(own), 0700u);
    ASSERT_EQ(singletonAcquire("HvTestLock"), Singleton::Acquired);
    EXPECT_EQ(singletonAcquire("HvTestLock"), Singleton::Exists);
    singletonRelease();
    EXPECT_TRUE(fs::exists(own / "HvTestLock.lock"));
    fs::remove_all(own);
  }
}

TEST(LinuxPorts, ListenersOnALoopbackPortAndTheirPrograms) {
  auto listenOn = [](int family, const char* addr) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, addr, &a->sin_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, addr, &a->sin6_addr);
      len = sizeof *a;
    }
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << addr;
    EXPECT_EQ(::listen(fd, 4), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    std::uint16_t port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                           : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return std::pair{fd, port};
  };
  const PortListener self{.pid = processId(), .program = exePath()};
  auto same = [](const std::vector<PortListener>& got, const std::vector<PortListener>& want) {
    if (got.size() != want.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i)
      if (got[i].pid != want[i].pid || got[i].program != want[i].program || got[i].ownersUnnamed) return false;
    return true;
  };
  for (auto [family, addr] : {std::pair{AF_INET, "127.0.0.1"}, std::pair{AF_INET, "0.0.0.0"}, std::pair{AF_INET6, "::"},
                              std::pair{AF_INET6, "::ffff:127.0.0.1"}}) {
    auto [fd, port] = listenOn(family, addr);
    auto got = loopbackListeners(port);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(same(*got, {self})) << addr;
    EXPECT_TRUE(same(*loopbackListeners(port, processId()), {self})) << "with a hint: " << addr;
    ::close(fd);
    EXPECT_TRUE(loopbackListeners(port)->empty()) << addr;
  }
  // Only ::1 is not reached by a connection to 127.0.0.1.
  auto [fd6, port6] = listenOn(AF_INET6, "::1");
  EXPECT_TRUE(loopbackListeners(port6)->empty());
  ::close(fd6);

  // Another user's listener: root sees whose it is; anyone else sees that
  // it is there but not whose.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
  testenv::TempDir dir;
  OtherUser other(sharedProgram(dir), {"60"}, 0);
  ASSERT_NE(other.port(), 0);
  auto got = loopbackListeners(other.port());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at(0).pid, other.pid());
  EXPECT_EQ(got->at(0).program, fs::canonical(dir.path()) / "prog");
}

// An elevated swap sees every user's processes: only ours are siblings.
TEST(LinuxProcessList, SiblingsAreOnlyThisUsersProcesses) {
  EXPECT_TRUE(sameUserAndSession(processId()));
  EXPECT_FALSE(sameUserAndSession(0));
  EXPECT_FALSE(sameUserAndSession(-1));
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
  testenv::TempDir dir;
  const fs::path prog = sharedProgram(dir);
  auto mine = spawn({.program = prog, .args = {"60"}});
  ASSERT_TRUE(mine);
  OtherUser theirs(prog, {"60"});
  ASSERT_GT(theirs.pid(), 0);
  ASSERT_EQ(processImagePath(theirs.pid()), prog);
  EXPECT_TRUE(sameUserAndSession(mine->pid()));
  EXPECT_FALSE(sameUserAndSession(theirs.pid()));
  EXPECT_EQ(update::siblingProcs(prog), std::vector<long>{mine->pid()});
  ASSERT_TRUE(killChild(*mine));
  waitChild(*mine, std::nullopt);
}

}  // namespace
}  // namespace platform
