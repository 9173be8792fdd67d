#include "shell/tray_role.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>

#include "base/files.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/version.h"
#include "platform/resources.h"
#include "platform/sys.h"
#include "platform/ui.h"
#include "shell/autostart.h"
#include "shell/cloud.h"
#include "shell/datadir.h"
#include "shell/instance.h"
#include "shell/launch.h"
#include "shell/loops.h"

namespace shell {

namespace {

constexpr const char* kBaseTooltip = "吧台端 v1.7.14（后台运行中）";

// Clicks, handled one at a time in arrival order by a single task.
class ClickQueue {
 public:
  void push(int id) {
    {
      std::lock_guard lk(mu_);
      q_.push_back(id);
    }
    cv_.notify_one();
  }
  // Next click, or -1 once stopped.
  int pop(std::stop_token st) {
    std::unique_lock lk(mu_);
    if (!cv_.wait(lk, st, [this] { return !q_.empty(); })) return -1;
    int id = q_.front();
    q_.pop_front();
    return id;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<int> q_;
};

// Says what the agent works with, and what is missing, before anything runs.
void reportSetup(const std::filesystem::path& dir) {
  base::diagf("吧台端 v{} 启动，数据目录：{}", base::kVersion, base::u8str(dir));
  auto lad = platform::env("LOCALAPPDATA"), home = platform::env("HOME");
  if ((!lad || lad->empty()) && (!home || home->empty())) base::diag("环境变量 LOCALAPPDATA 和 HOME 都未设置");
  auto probe = dir / ".write-test";
  if (auto w = base::writeFileAtomic(probe, "ok"); !w) {
    base::diagf("数据目录不可写：{}", w.error().message);
  } else {
    std::error_code ec;
    std::filesystem::remove(probe, ec);
  }
  if (cloudBase().empty())
    base::diag("没有配置云端地址（构建设置为空，也没有 ORBIX_CLOUD_URL），云端功能不可用");
  else
    base::diagf("云端：{}", cloudBase());
}

}  // namespace

int runTray(const TrayOptions& opts) {
  setWindowsEnabled(!opts.headless);

  if (agentAlreadyRunning()) {
    base::diag("吧台端已在运行，切换到已有窗口");
    bringExistingWindowToFront();
    return 0;
  }

  auto dir = dataDir();
  reportSetup(dir);

  // Leftovers of a self-update would be removed here.
  ensureAutostart();

  std::stop_source stop;
  base::TaskGroup loops(stop.get_token());
  startLoops(loops);

  launchWindow();

  auto tray = platform::makeTray(opts.headless ? platform::TrayKind::Headless : platform::TrayKind::Desktop);
  platform::onTerminate([&tray] { tray->quit(); });

  ClickQueue clicks;
  base::TaskGroup ui(stop.get_token());
  std::once_flag quitOnce;
  auto quitTray = [&] { std::call_once(quitOnce, [&] { tray->quit(); }); };

  auto onReady = [&] {
    tray->setIcon(platform::resource("tray.ico"));
    tray->setTooltip(kBaseTooltip);
    int open = tray->add({.title = "打开吧台界面", .tip = "查看并控制本店设备"});
    tray->add({.separator = true});
    bool initiallyTicked = autostartEnabled();
    int autostart = tray->add({.title = "开机自动启动",
                               .tip = "关掉之后，吧台机重启就不再自动运行，按人数开关空调会失灵",
                               .check = true,
                               .checked = initiallyTicked});
    int quit = tray->add({.title = "退出", .tip = "退出吧台端（退出后托盘图标消失）"});
    tray->onClick([&clicks](int id) { clicks.push(id); });

    ui.spawn("托盘菜单", [&, open, autostart, quit, initiallyTicked](std::stop_token st) {
      bool ticked = initiallyTicked;
      while (true) {
        int id = clicks.pop(st);
        if (id < 0) return;
        if (id == open) {
          launchWindow();
        } else if (id == autostart) {
          // The tick follows the click whatever the registration returned.
          if (ticked) {
            disableAutostart();
            ticked = false;
          } else {
            (void)enableAutostart();
            ticked = true;
          }
          tray->setChecked(autostart, ticked);
        } else if (id == quit) {
          quitTray();
          return;
        }
      }
    });
  };

  auto onExit = [&] {
    stop.request_stop();
    // The air-conditioner executor would be stopped here.
  };

  tray->run(onReady, onExit);
  platform::onTerminate(nullptr);
  stop.request_stop();
  ui.joinAll(std::chrono::seconds(2));
  if (!loops.joinAll(std::chrono::seconds(10))) {
    base::diag("部分后台任务没有按时结束，直接退出");
    std::fflush(stderr);
    std::_Exit(0);
  }
  base::diag("吧台端已退出");
  return 0;
}

}  // namespace shell
