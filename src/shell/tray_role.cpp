#include "shell/tray_role.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <stop_token>

#include "app/cafecode.h"
#include "app/cloud.h"
#include "app/datadir.h"
#include "app/identity.h"
#include "app/module.h"
#include "app/online_config.h"
#include "base/log.h"
#include "net/runtime.h"
#include "net/workers.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/instance.h"
#include "platform/resources.h"
#include "platform/sys.h"
#include "platform/ui.h"
#include "shell/autostart.h"
#include "shell/instance.h"
#include "shell/launch.h"
#include "shell/modules.h"
#include "update/swap.h"

namespace shell {

namespace {

// Threads of the shared runtime, and at most this many blocking jobs at once
// (each module loop, scans, transfers). Pool threads exist only while busy.
constexpr std::size_t kRuntimeThreads = 2;
constexpr std::size_t kMaxWorkers = 32;
constexpr std::size_t kMaxQueuedClicks = 32;

// Says what the agent works with, and what is missing, before anything runs.
void reportSetup(const std::filesystem::path& dir, const app::Cloud& cloud) {
  base::diagf("吧台端 v{} 启动，数据目录：{}", app::kVersion, base::u8str(dir));
  auto lad = platform::env("LOCALAPPDATA"), home = platform::env("HOME");
  if ((!lad || lad->empty()) && (!home || home->empty())) base::diag("环境变量 LOCALAPPDATA 和 HOME 都未设置");
  auto probe = dir / ".write-test";
  if (auto w = platform::writeFileAtomic(probe, "ok"); !w) {
    base::diagf("数据目录不可写：{}", w.error().message);
  } else {
    std::error_code ec;
    std::filesystem::remove(probe, ec);
  }
  if (!cloud.configured())
    base::diag("没有配置云端地址（构建设置为空，也没有 ORBIX_CLOUD_URL），云端功能不可用");
  else
    base::diagf("云端：{}", cloud.base());
}

// The menu's items and the tick of its check item; touched by the click
// queue only (one click at a time).
struct Menu {
  int open = -1, autostart = -1, quit = -1;
  bool ticked = false;
};

// The tray's tooltip as the modules set it. It starts as the program's own
// text and follows the last set, whether or not the tray is up yet.
class TooltipRelay {
 public:
  void set(std::string_view text) {
    std::lock_guard lk(mu_);
    text_ = text;
    if (tray_) tray_->setTooltip(text_);
  }
  void attach(platform::Tray* tray) {
    std::lock_guard lk(mu_);
    tray_ = tray;
    tray_->setTooltip(text_);
  }
  void detach() {
    std::lock_guard lk(mu_);
    tray_ = nullptr;
  }

 private:
  std::mutex mu_;
  platform::Tray* tray_ = nullptr;  // mu_
  std::string text_ = app::trayTooltip();  // mu_
};

}  // namespace

int runTray(const TrayOptions& opts) {
  setWindowsEnabled(!opts.headless);

  switch (takeSingleInstance()) {
    case Instance::First:
      break;
    case Instance::Another:
      base::diag("吧台端已在运行，切换到已有窗口");
      bringExistingWindowToFront();
      return 0;
    case Instance::Failed:
      base::diag("无法建立单实例锁（运行目录不可用，或锁文件无法创建），吧台端不启动");
      return 1;
  }

  const auto dir = app::dataDir();
  app::makeDataDirPrivate(dir);
  const app::Cloud cloud(app::cloudBaseFromEnvironment(), platform::makeHttpClient());
  reportSetup(dir, cloud);

  update::cleanupOldBinary(platform::exePath());
  ensureAutostart(dir);

  // Everything below lives until the end of this function; the modules, the
  // menu queue and the tray are declared after what they use, so they go first.
  std::stop_source stop;
  net::Runtime runtime(kRuntimeThreads);
  net::WorkerPool workers(kMaxWorkers);
  app::CafeCode cafeCode(dir);
  app::ConfigChannel config;
  app::UpdateError updateError;
  TooltipRelay tooltip;
  app::ExecutorStop executor;
  const app::ShellHooks hooks{.headless = opts.headless,
                              .reopenConsole = launchWindow,
                              .stopExecutor = [&executor] { executor(); },
                              .setTooltip = [&tooltip](std::string_view t) { tooltip.set(t); }};
  const app::Context ctx{.dataDir = dir,
                         .cloud = cloud,
                         .cafeCode = cafeCode,
                         .config = config,
                         .updateError = updateError,
                         .runtime = runtime,
                         .workers = workers,
                         .stop = stop.get_token(),
                         .shell = hooks,
                         .executor = executor};
  auto modules = opts.modules ? opts.modules() : trayModules();
  for (auto& m : modules) m->start(ctx);

  launchWindow();

  auto tray = opts.tray
                  ? opts.tray()
                  : platform::makeTray(opts.headless ? platform::TrayKind::Headless : platform::TrayKind::Desktop);
  platform::onTerminate([t = tray.get()] { t->quit(); });

  Menu menu;
  std::once_flag quitOnce;
  auto quitTray = [&] { std::call_once(quitOnce, [&] { tray->quit(); }); };

  auto handleClick = [&](int id) {
    if (opts.beforeClick) opts.beforeClick(id);
    if (id == menu.open) {
      launchWindow();
    } else if (id == menu.autostart) {
      // The tick follows the click whatever the registration returned.
      if (menu.ticked) {
        disableAutostart(dir);
        menu.ticked = false;
      } else {
        (void)enableAutostart(dir);
        menu.ticked = true;
      }
      tray->setChecked(menu.autostart, menu.ticked);
    } else if (id == menu.quit) {
      quitTray();
    }
  };

  // Declared after everything a click uses, so it is joined before any of it goes.
  net::JobQueue clicks(workers, "托盘菜单", kMaxQueuedClicks);

  auto onReady = [&] {
    tray->setIcon(platform::resource("tray.ico"));
    tooltip.attach(tray.get());
    menu.open = tray->add({.title = "打开吧台界面", .tip = "查看并控制本店设备"});
    tray->add({.separator = true});
    menu.ticked = autostartEnabled();
    menu.autostart = tray->add({.title = "开机自动启动",
                                .tip = "关掉之后，吧台机重启就不再自动运行，按人数开关空调会失灵",
                                .check = true,
                                .checked = menu.ticked});
    menu.quit = tray->add({.title = "退出", .tip = "退出吧台端（退出后托盘图标消失）"});
    tray->onClick([&](int id) {
      if (stop.stop_requested()) return;
      clicks.push([&handleClick, id] { handleClick(id); });
    });
  };

  auto onExit = [&] {
    stop.request_stop();
    executor();
  };

  tray->run(onReady, onExit);
  tooltip.detach();
  // Waits for a terminate handler that may be running right now: after this
  // nothing outside calls into the tray any more.
  platform::onTerminate(nullptr);
  stop.request_stop();

  // Every task gets the same budget; one that overruns it may still use what
  // lives in this frame, so then nothing is torn down: the process ends here.
  const auto deadline = base::SteadyClock::now() + opts.quitBudget;
  std::vector<std::string> late;
  if (!clicks.join(deadline)) late.emplace_back("托盘菜单");
  for (auto it = modules.rbegin(); it != modules.rend(); ++it)
    if (!(*it)->stop(deadline)) late.emplace_back((*it)->name());
  if (!late.empty()) {
    std::string names;
    for (const auto& n : late) names += (names.empty() ? "" : "、") + n;
    base::diagf("退出超时：{} 在 {} 毫秒内没有结束，直接结束进程", names, opts.quitBudget.count());
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(kExitQuitOverrun);
  }
  modules.clear();
  platform::singletonRelease();
  base::diag("吧台端已退出");
  return 0;
}

}  // namespace shell
