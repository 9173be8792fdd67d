#include "update/swap.h"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sys.h"
#include "update/manifest.h"

namespace update {

namespace {

constexpr auto kSiblingGrace = std::chrono::seconds(3);
constexpr auto kSiblingWait = std::chrono::seconds(5);
constexpr auto kAfterClose = std::chrono::seconds(2);
constexpr auto kFailedSwapBlock = std::chrono::hours(24);

fs::path withSuffix(const fs::path& p, std::string_view suffix) {
  return base::u8path(base::u8str(p) + std::string(suffix));
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Test builds only: holds the swap at a named step, so that a test can end
// the process right there and look at what the folder holds.
void testPause([[maybe_unused]] std::string_view step) {
#ifdef HV_TEST_HOOKS
  if (auto at = platform::env("HV_TEST_SWAP_PAUSE"); at && *at == step) {
    base::diagf("升级测试暂停：{}", step);
    std::this_thread::sleep_for(std::chrono::minutes(10));
  }
#endif
}

}  // namespace

fs::path freeOldPath(const fs::path& program, std::int64_t unixSeconds) {
  fs::path old = withSuffix(program, ".old");
  removeQuietly(old);
  if (!present(old)) return old;
  // Still in use, typically by a process running from it.
  return withSuffix(program, fmt::format(".old-{}", unixSeconds));
}

void cleanupOldBinary(const fs::path& exe) {
  if (exe.empty()) return;
  removeQuietly(withSuffix(exe, ".old"));
  const std::string name = base::u8str(exe.filename());
  const std::string oldPrefix = name + ".old-", tempPrefix = name + ".new.";
  std::error_code ec;
  for (fs::directory_iterator it(exe.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string entry = base::u8str(it->path().filename());
    // Also the temporary file of a new program whose writing was cut short.
    if (entry.starts_with(oldPrefix) || (entry.starts_with(tempPrefix) && entry.ends_with(".tmp")))
      removeQuietly(it->path());
  }
}

bool isOurImage(const fs::path& program, const fs::path& image) {
  if (program.empty() || image.empty()) return false;
  std::string p = base::toLowerAscii(base::u8str(program.lexically_normal()));
  std::string i = base::toLowerAscii(base::u8str(image.lexically_normal()));
  return i == p || i.starts_with(p + ".old");
}

std::vector<long> siblingProcs(const fs::path& program) {
  std::vector<long> out;
  const long self = platform::processId();
  for (long pid : platform::listProcessIds()) {
    if (pid == 0 || pid == self) continue;
    // An elevated program may see (and end) other users' processes: only
    // this user's, in this session, are ours.
    if (isOurImage(program, platform::processImagePath(pid)) && platform::sameUserAndSession(pid)) out.push_back(pid);
  }
  return out;
}

void closeProcs(const std::vector<long>& pids) {
  platform::endProcesses(pids, kSiblingGrace, kSiblingWait);
}

std::string readSelf(const fs::path& path) {
  if (path.empty()) return {};
  auto bytes = platform::readFileCapped(path, kMaxPackage);
  return bytes ? std::move(*bytes) : std::string();
}

base::Status swapProgram(const fs::path& program, std::string_view package, const SwapHooks& hooks,
                         const std::function<base::Status(const fs::path&)>& start, std::int64_t unixSeconds) {
  if (program.empty()) return base::fail("无法确定程序自身的路径", base::ErrKind::NotFound);
  const fs::path fresh = withSuffix(program, ".new");

  // Written whole and flushed before anything is renamed.
  if (auto w = platform::writeFileAtomic(fresh, package, fs::perms(0755)); !w) {
    removeQuietly(fresh);
    return base::fail(w.error());
  }
  testPause("written");

  const fs::path old = freeOldPath(program, unixSeconds);
  // Where the system lets a running program be replaced, the old program gets
  // its second name as a link and the new one then takes the name in one
  // step: the program's name never stands empty, even if we are killed
  // between the two. Elsewhere the running program can only be moved aside.
  bool linked = false;
  if (platform::canReplaceRunningProgram()) {
    std::error_code ec;
    fs::create_hard_link(program, old, ec);
    linked = !ec;
  }
  if (!linked) {
    if (auto r = platform::replaceFile(program, old); !r) {
      removeQuietly(fresh);
      return base::fail("现役程序改名失败（可能没有写权限）: " + r.error().message, base::ErrKind::Io, 0,
                        r.error().sys);
    }
  }
  testPause("old-moved");

  if (auto r = platform::replaceFile(fresh, program); !r) {
    if (linked)
      removeQuietly(old);
    else
      (void)platform::replaceFile(old, program);
    removeQuietly(fresh);
    return base::fail(r.error());
  }
  testPause("new-in-place");

  if (hooks.releaseInstance) hooks.releaseInstance();
  if (hooks.stopExecutor) hooks.stopExecutor();
  testPause("before-start");

  if (auto s = start(program); !s) {
    // Back to the old program under its name; the new one waits as ".new".
    if (linked) {
      std::error_code ec;
      fs::create_hard_link(program, fresh, ec);
      if (ec) (void)platform::replaceFile(program, fresh);
    } else {
      (void)platform::replaceFile(program, fresh);
    }
    (void)platform::replaceFile(old, program);
    if (hooks.retakeInstance) hooks.retakeInstance();
    return base::fail(s.error());
  }
  testPause("started");
  return base::ok();
}

base::Status applySelfUpdate(std::string_view package, const SwapHooks& hooks) {
  fs::path program = platform::exePathResolved();
  if (program.empty()) program = platform::exePath();
  if (program.empty()) return base::fail("无法确定程序自身的路径", base::ErrKind::NotFound);
  auto start = [&hooks](const fs::path& p) -> base::Status {
    auto child = platform::spawn({.program = p, .args = hooks.args, .cwd = p.parent_path()});
    if (!child) return base::fail(child.error());
    return base::ok();
  };
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  if (auto s = swapProgram(program, package, hooks, start, now.count()); !s) return s;
  // The new program runs: loops, connections and the tray icon are left as
  // they are, not shut down.
  base::diag("新版吧台端已启动，旧版退出");
  platform::exitNow(0);
}

void upgradeWith(const fs::path& program, std::string_view package, std::string_view newVersion, const SwapHooks& hooks,
                 app::UpdateError& updErr, BlockStore& blocks) {
  if (auto pids = siblingProcs(program); !pids.empty()) {
    closeProcs(pids);
    std::this_thread::sleep_for(kAfterClose);
  }
  auto s = applySelfUpdate(package, hooks);
  // Only a failed swap comes back here.
  std::string err = s ? std::string("未知错误") : s.error().message;
  base::diagf("吧台端升级失败，保持原版本运行，24 小时内不再试: {}", err);
  std::string text = fmt::format("升到 {} 失败：{}", newVersion, err);
  updErr.set(text);
  blocks.block("", text, kFailedSwapBlock);
  if (hooks.reopenConsole) hooks.reopenConsole();
}

}  // namespace update
