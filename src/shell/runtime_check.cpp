#include "shell/runtime_check.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "platform/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "app/identity.h"
#include "platform/process.h"
#include "platform/sys.h"
#include "platform/ui.h"
#include "platform/webview.h"
#include "shell/console.h"
#include "app/datadir.h"

namespace shell {

namespace fs = std::filesystem;

std::string brokenRuntimeMessage(std::string_view flavour, std::string_view engine) {
  if (!engine.empty())
    return fmt::format("{}已安装但无法启动。\n\n请先退出安全软件再试；如果这台电脑用策略禁止了浏览器的远程调试，"
                       "请允许后再试；仍不行请联系客服，我们远程处理。",
                       engine);
  if (flavour == "counter7")
    return "Windows 7/2012 只能使用 WebView2 109 运行时，当前浏览器组件版本不兼容或已损坏。\n\n"
           "请安装 Win7 专用的 WebView2 109 运行时后重试；也可以将吧台电脑升级到 Windows 10/11。\n\n"
           "不要重复安装最新版 WebView2，最新版不支持 Windows 7。";
  return "浏览器组件（WebView2）已安装但无法启动。\n\n请先退出安全软件再试；仍不行请联系客服，我们远程处理。";
}

std::string missingRuntimeCounter7Message() {
  return "这台电脑是 Windows 7/2012，不能自动安装最新版浏览器组件。\n\n"
         "请先安装 Windows 7 SP1、KB4490628 和 KB4474419，再安装 Microsoft Edge WebView2 109（按系统选择 x64 或 "
         "x86）。\n\n"
         "如果仍无法启动，请升级到 Windows 10/11；最新版 WebView2 已不支持 Windows 7。";
}

std::string installOfferMessage() {
  return "这台电脑缺少浏览器组件（Microsoft Edge WebView2），吧台端需要它才能显示界面。\n\n"
         "是否现在自动安装？安装程序已随吧台端带上，约 1–3 分钟，需要联网，装完会自动重新打开吧台端。";
}

std::string installFailedMessage(std::string_view error, std::string_view downloadPage) {
  return fmt::format("自动安装没有成功：{}\n\n请手动安装后重试：\n{}", error, downloadPage);
}

std::string runtimeMissingMessage(std::string_view downloadPage, std::string_view engine) {
  if (!engine.empty()) return fmt::format("未检测到{}。\n\n请安装后重试：\n{}", engine, downloadPage);
  return fmt::format("未检测到 Microsoft Edge WebView2 运行时。\n\n请安装后重试：\n{}", downloadPage);
}

std::vector<std::string> stageEnvironment(const std::vector<std::string>& env, std::string_view stage) {
  std::string prefix = std::string(kRetryStageVar) + "=";
  std::vector<std::string> out;
  for (const auto& e : env)
    if (!e.starts_with(prefix)) out.push_back(e);
  out.push_back(prefix + std::string(stage));
  return out;
}

void relaunchWindowStage(RuntimeHost& host, std::string_view stage) {
  host.relaunchWindow(stageEnvironment(host.environment(), stage));
}

namespace {

// A new folder of our own in the temp folder: nobody else can have put an
// installer there before we run it.
base::Result<fs::path> makeUniqueDir(const fs::path& temp) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::array<std::uint8_t, 12> rnd{};
    platform::randomBytes(rnd);
    fs::path dir = temp / ("hv-runtime-setup-" + base::hexLower(rnd));
    std::error_code ec;
    if (fs::create_directory(dir, ec)) {
      fs::permissions(dir, fs::perms::owner_all, ec);
      return dir;
    }
    if (ec) return base::fail(ec.message(), base::ErrKind::Io, 0, ec.value());
  }
  return base::fail("临时目录里建不了新文件夹", base::ErrKind::Io);
}

}  // namespace

base::Status installWebView2(RuntimeHost& host) {
  auto bytes = host.installer();
  if (!bytes) return base::fail(bytes.error());

  auto dir = makeUniqueDir(host.tempDir());
  if (!dir) return base::fail(fmt::format("写入安装程序失败（{}）", dir.error().message), base::ErrKind::Io);
  fs::path file = *dir / kInstallerFileName;
  std::string_view data(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto w = platform::writeFileAtomic(file, data, fs::perms(0755)); !w) {
    std::error_code ec;
    fs::remove_all(*dir, ec);
    return base::fail(fmt::format("写入安装程序失败（{}）", w.error().message), base::ErrKind::Io);
  }

  auto ran = host.runAndWait(file, {"/install"});
  std::error_code ec;
  fs::remove_all(*dir, ec);

  // The registration decides, whatever the installer said.
  if (host.runtimeInstalled()) return base::ok();
  if (!ran) return base::fail(ran.error());
  if (*ran != 0)
    return base::fail(fmt::format("安装程序退出码 {}（多半是下载运行时失败，请检查网络后重试）", *ran), base::ErrKind::Status,
                    *ran);
  return base::fail("安装程序已运行但未检测到运行时", base::ErrKind::NotFound);
}

int handleNoWebView2With(RuntimeHost& host, std::string_view title, std::string_view flavour,
                         std::string_view downloadPage) {
  std::string stage;
  const std::string engine = host.engineName();
  std::string prefix = std::string(kRetryStageVar) + "=";
  for (const auto& e : host.environment())
    if (e.starts_with(prefix)) stage = e.substr(prefix.size());

  if (host.runtimeInstalled()) {
    if (stage.empty()) {
      host.pause(std::chrono::seconds(3));
      relaunchWindowStage(host, "wait");
      return 0;
    }
    if (stage != "1") {
      host.resetProfile();
      relaunchWindowStage(host, "1");
      return 0;
    }
    host.errorBox(title, brokenRuntimeMessage(flavour, engine));
    return 1;
  }

  auto missing = [&] {
    host.errorBox(title, runtimeMissingMessage(downloadPage, engine));
    return 1;
  };
  if (stage == "1") return missing();
  if (flavour == "counter7" && engine.empty()) {
    host.errorBox(title, missingRuntimeCounter7Message());
    return 1;
  }
  // Offering an install that cannot happen would only waste the user's time.
  if (!host.installer()) return missing();
  if (!host.askYesNo(title, installOfferMessage())) return missing();
  if (auto r = installWebView2(host); !r) {
    host.errorBox(title, installFailedMessage(r.error().message, downloadPage));
    return 1;
  }
  relaunchWindowStage(host, "1");
  return 0;
}

namespace {

class SystemRuntimeHost final : public RuntimeHost {
  // Test builds: the end-to-end tests of a window on a display read the
  // boxes from the log instead of clicking them away.
  static bool noDialogs() {
#ifdef HV_TEST_HOOKS
    return platform::env("HV_TEST_NO_DIALOGS").has_value();
#else
    return false;
#endif
  }

 public:
  bool runtimeInstalled() override { return platform::browserRuntimeInstalled(); }
  std::vector<std::string> environment() override { return platform::environment(); }
  void relaunchWindow(const std::vector<std::string>& env) override {
    auto exe = platform::exePath();
    if (exe.empty()) return;
    (void)platform::spawn({.program = exe, .args = {"--window"}, .cwd = exe.parent_path(), .env = env});
  }
  base::Result<std::span<const std::uint8_t>> installer() override { return platform::browserRuntimeInstaller(); }
  fs::path tempDir() override { return platform::knownDir(platform::Known::Temp); }
  base::Result<int> runAndWait(const fs::path& program, const std::vector<std::string>& args) override {
    auto child = platform::spawn({.program = program, .args = args, .cwd = program.parent_path()});
    if (!child) return base::fail(child.error());
    return platform::waitChild(*child, std::nullopt).value_or(-1);
  }
  void pause(std::chrono::milliseconds d) override { base::sleepFor({}, d); }
  void resetProfile() override { resetWebViewProfileIn(app::dataDir(), platform::webviewProfileDirName()); }
  void errorBox(std::string_view title, std::string_view text) override {
    if (noDialogs()) return base::diagf("[{}] {}", title, text);
    platform::messageBox(title, text, platform::Icon::Error);
  }
  bool askYesNo(std::string_view title, std::string_view text) override {
    if (noDialogs()) {
      base::diagf("[{}] {}", title, text);
      return false;
    }
    return platform::askYesNo(title, text);
  }
  std::string engineName() override { return std::string(platform::browserRuntimeName()); }
};

[[noreturn]] void exitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(status);
}

}  // namespace

void handleNoWebView2(std::string_view title) {
  SystemRuntimeHost host;
  std::string_view page = platform::browserDownloadPage();
  exitNow(handleNoWebView2With(host, title, app::build::kFlavour, page.empty() ? app::build::kWebView2Page : page));
}

}  // namespace shell
