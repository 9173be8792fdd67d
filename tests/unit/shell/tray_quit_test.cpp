// The quit path of the tray process: modules stop in reverse order, and a
// task that overruns the quit budget ends the process with the overrun status
// instead of having its frame torn down under it.
#include "shell/tray_role.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "test_env.h"

namespace shell {
namespace {

using namespace std::chrono_literals;

// A tray that, once the menu exists, clicks the given items and then quits,
// as a user would.
class ScriptedTray final : public platform::Tray {
 public:
  explicit ScriptedTray(std::vector<std::string> clicks) : clicks_(std::move(clicks)) {}
  void run(std::function<void()> onReady, std::function<void()> onExit) override {
    onReady();
    if (whileUp) whileUp();
    for (const auto& title : clicks_) {
      int id = -1;
      for (std::size_t i = 0; i < items_.size(); ++i)
        if (items_[i].title == title) id = static_cast<int>(i);
      if (click_ && id >= 0) click_(id);
    }
    onExit();
  }
  void setIcon(std::span<const std::uint8_t>) override {}
  void setTooltip(std::string_view text) override { tooltips.emplace_back(text); }
  int add(const platform::TrayItem& item) override {
    items_.push_back(item);
    return static_cast<int>(items_.size() - 1);
  }
  void setChecked(int, bool) override {}
  void onClick(std::function<void(int)> handler) override { click_ = std::move(handler); }
  void quit() override {}

 std::vector<std::string> tooltips;
  std::function<void()> whileUp;

 private:
  std::vector<std::string> clicks_;
  std::vector<platform::TrayItem> items_;
  std::function<void(int)> click_;
};

// Writes "start <name>" / "stop <name>" to a shared record; `stopFor` makes
// stop() take that long before it reports that it ended.
class RecordingModule final : public app::Module {
 public:
  RecordingModule(std::string name, std::vector<std::string>& record, std::mutex& mu,
                  std::chrono::milliseconds stopFor = 0ms)
      : name_(std::move(name)), record_(record), mu_(mu), stopFor_(stopFor) {}
  std::string_view name() const override { return name_; }
  void start(const app::Context&) override { note("start "); }
  bool stop(base::SteadyTime deadline) override {
    note("stop ");
    if (stopFor_ == 0ms) return true;
    std::this_thread::sleep_for(stopFor_);
    return base::SteadyClock::now() <= deadline;
  }

 private:
  void note(const char* what) {
    std::lock_guard lk(mu_);
    record_.push_back(what + name_);
  }
  std::string name_;
  std::vector<std::string>& record_;
  std::mutex& mu_;
  std::chrono::milliseconds stopFor_;
};

// A private installation: data, runtime and config folders of its own, and a
// cloud that refuses every connection.
struct Installation {
  testenv::TempDir root;
  testenv::ScopedEnv lad{"LOCALAPPDATA", (root / "lad").string()};
  testenv::ScopedEnv rt{"XDG_RUNTIME_DIR", (root / "rt").string()};
  testenv::ScopedEnv cfg{"XDG_CONFIG_HOME", (root / "cfg").string()};
  testenv::ScopedEnv cloud{"ORBIX_CLOUD_URL", "http://127.0.0.1:9"};
  Installation() {
    std::filesystem::create_directories(root / "rt");
    std::filesystem::permissions(root / "rt", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
  }
};

TEST(TrayQuit, ModulesStartInOrderAndStopInReverse) {
  Installation inst;
  std::mutex mu;
  std::vector<std::string> record;
  TrayOptions opts{.headless = true,
                   .modules =
                       [&] {
                         std::vector<std::unique_ptr<app::Module>> m;
                         for (const char* n : {"relay", "batch", "counting"})
                           m.push_back(std::make_unique<RecordingModule>(n, record, mu));
                         return m;
                       },
                   .tray = [] { return std::make_unique<ScriptedTray>(std::vector<std::string>{"退出"}); }};
  EXPECT_EQ(runTray(opts), 0);
  EXPECT_EQ(record, (std::vector<std::string>{"start relay", "start batch", "start counting", "stop counting",
                                              "stop batch", "stop relay"}));
}

// Sets the tooltip when started (before the tray is up) and when stopped
// (after the tray has ended); `stopped` runs after the latter.
class TooltipModule final : public app::Module {
 public:
  std::string_view name() const override { return "tooltip"; }
  void start(const app::Context& ctx) override {
    set = ctx.shell.setTooltip;
    set("starting");
  }
  bool stop(base::SteadyTime) override {
    set("stopped");
    if (stopped) stopped();
    return true;
  }
  std::function<void(std::string_view)> set;
  std::function<void()> stopped;
};

TEST(TrayQuit, ModulesSetTheTooltipOnlyWhileTheTrayIsUp) {
  Installation inst;
  TooltipModule* mod = nullptr;
  ScriptedTray* tray = nullptr;
  std::vector<std::string> seen;
  TrayOptions opts{.headless = true,
                   .modules =
                       [&] {
                         std::vector<std::unique_ptr<app::Module>> m;
                         auto t = std::make_unique<TooltipModule>();
                         mod = t.get();
                         mod->stopped = [&] { seen = tray->tooltips; };  // the tray still exists here
                         m.push_back(std::move(t));
                         return m;
                       },
                   .tray =
                       [&] {
                         auto t = std::make_unique<ScriptedTray>(std::vector<std::string>{"退出"});
                         tray = t.get();
                         // Another thread while the tray is up, as a job would.
                         tray->whileUp = [&] { std::thread([&] { mod->set("busy\n50%"); }).join(); };
                         return t;
                       }};
  EXPECT_EQ(runTray(opts), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"starting", "busy\n50%"}));
}

TEST(TrayQuitDeathTest, AMenuTaskBlockedPastTheBudgetEndsWithTheOverrunStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Installation inst;
  auto quitWithAStuckClick = [] {
    std::atomic<bool> forever{true};
    TrayOptions opts{.headless = true,
                     .quitBudget = 200ms,
                     // The console launch hangs (a stuck start of the window process).
                     .beforeClick =
                         [&](int) {
                           while (forever) std::this_thread::sleep_for(10ms);
                         },
                     .modules = [] { return std::vector<std::unique_ptr<app::Module>>{}; },
                     .tray = [] { return std::make_unique<ScriptedTray>(std::vector<std::string>{"打开吧台界面"}); }};
    std::exit(runTray(opts));
  };
  EXPECT_EXIT(quitWithAStuckClick(), ::testing::ExitedWithCode(kExitQuitOverrun),
              "退出超时：托盘菜单 在 200 毫秒内没有结束");
}

TEST(TrayQuitDeathTest, AModuleThatDoesNotStopInTimeEndsWithTheOverrunStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Installation inst;
  auto quitWithASlowModule = [] {
    std::mutex mu;
    std::vector<std::string> record;
    TrayOptions opts{.headless = true,
                     .quitBudget = 100ms,
                     .modules =
                         [&] {
                           std::vector<std::unique_ptr<app::Module>> m;
                           m.push_back(std::make_unique<RecordingModule>("快模块", record, mu));
                           m.push_back(std::make_unique<RecordingModule>("慢模块", record, mu, 300ms));
                           return m;
                         },
                     .tray = [] { return std::make_unique<ScriptedTray>(std::vector<std::string>{}); }};
    std::exit(runTray(opts));
  };
  EXPECT_EXIT(quitWithASlowModule(), ::testing::ExitedWithCode(kExitQuitOverrun),
              "退出超时：慢模块 在 100 毫秒内没有结束");
}

}  // namespace
}  // namespace shell
