#include "shell/entry.h"

#include <algorithm>
#include <cstdio>

#include "app/identity.h"
#include "shell/tray_role.h"
#include "shell/window_role.h"

namespace shell {

namespace {
constexpr const char* kUsage =
    "用法: halvard-counter [--headless]\n"
    "       halvard-counter --window\n"
    "\n"
    "  (无参数)     托盘进程：后台任务、托盘图标，并打开吧台界面\n"
    "  --window     只显示吧台界面窗口（必须是第一个参数）\n"
    "  --headless   托盘进程，但没有图标和窗口；SIGINT/SIGTERM 等同“退出”\n"
    "  --version    显示版本\n"
    "  --help       显示本说明\n"
    "\n"
    "环境变量: LOCALAPPDATA（数据目录所在位置）、ORBIX_CLOUD_URL（云端地址）\n";

bool has(const std::vector<std::string>& args, std::string_view a) {
  return std::find(args.begin(), args.end(), a) != args.end();
}
}  // namespace

int agentMain(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "--window") return runWindow();
  if (has(args, "--version")) {
    std::printf("%s %s (%s)\n", app::kProgramName, app::kVersion, app::build::kFlavour);
    return 0;
  }
  if (has(args, "--help") || has(args, "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  return runTray({.headless = has(args, "--headless")});
}

}  // namespace shell
