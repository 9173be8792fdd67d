#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "shell/runtime_check.h"
#include "test_env.h"

namespace shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPage = "https://example.invalid/runtime";
constexpr const char* kTitle = "吧台端无法启动";

struct Installed {
  fs::path file;
  std::string content;
  fs::perms perms{};
  std::vector<std::string> args;
};

class FakeHost : public RuntimeHost {
 public:
  testenv::TempDir temp;
  bool installed = false;
  bool installerRegisters = false;  // the installer makes the runtime appear
  bool answer = false;
  std::vector<std::string> env = {"PATH=/usr/bin", "HOME=/home/bar"};
  base::Result<std::string> installerBytes = std::string("MZ fake installer");
  base::Result<int> installerExit = 0;

  std::vector<std::vector<std::string>> relaunches;
  std::vector<std::chrono::milliseconds> pauses;
  int resets = 0;
  std::vector<std::pair<std::string, std::string>> boxes, asks;
  std::vector<Installed> runs;

  bool runtimeInstalled() override { return installed; }
  std::vector<std::string> environment() override { return env; }
  void relaunchWindow(const std::vector<std::string>& e) override { relaunches.push_back(e); }
  base::Result<std::span<const std::uint8_t>> installer() override {
    if (!installerBytes) return base::fail(installerBytes.error());
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(installerBytes->data()),
                                         installerBytes->size());
  }
  fs::path tempDir() override { return temp.path(); }
  base::Result<int> runAndWait(const fs::path& program, const std::vector<std::string>& args) override {
    std::ifstream in(program, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    runs.push_back({program, ss.str(), fs::status(program).permissions(), args});
    if (installerRegisters) installed = true;
    return installerExit;
  }
  void pause(std::chrono::milliseconds d) override { pauses.push_back(d); }
  void resetProfile() override { ++resets; }
  void errorBox(std::string_view t, std::string_view text) override { boxes.emplace_back(t, text); }
  bool askYesNo(std::string_view t, std::string_view text) override {
    asks.emplace_back(t, text);
    return answer;
  }

  std::string stageOf(std::size_t relaunch) const {
    std::string found;
    int count = 0;
    for (const auto& e : relaunches.at(relaunch))
      if (e.starts_with("ORBIX_WV2_RETRIED=")) {
        found = e.substr(18);
        ++count;
      }
    EXPECT_EQ(count, 1);
    return found;
  }
  bool tempIsEmpty() const { return fs::is_empty(temp.path()); }
};

TEST(RuntimeCheck, RegisteredRuntimeRetriesAfterAPauseThenWithAWipedProfileThenGivesUp) {
  struct Case {
    const char* stage;  // nullptr: variable absent
    const char* flavour;
    int exit;
    bool paused, reset;
    const char* relaunchStage;  // nullptr: no relaunch
    std::string box;
  } cases[] = {
      {nullptr, "counter", 0, true, false, "wait", ""},
      {"wait", "counter", 0, false, true, "1", ""},
      {"something-else", "counter", 0, false, true, "1", ""},
      {"1", "counter", 1, false, false, nullptr, brokenRuntimeMessage("counter")},
      {"1", "counter7", 1, false, false, nullptr, brokenRuntimeMessage("counter7")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage ? c.stage : "(absent)");
    FakeHost h;
    h.installed = true;
    if (c.stage) h.env.push_back(std::string("ORBIX_WV2_RETRIED=") + c.stage);
    EXPECT_EQ(handleNoWebView2With(h, kTitle, c.flavour, kPage), c.exit);
    EXPECT_EQ(h.pauses, c.paused ? std::vector<std::chrono::milliseconds>{std::chrono::seconds(3)}
                                 : std::vector<std::chrono::milliseconds>{});
    EXPECT_EQ(h.resets, c.reset ? 1 : 0);
    ASSERT_EQ(h.relaunches.size(), c.relaunchStage ? 1u : 0u);
    if (c.relaunchStage) EXPECT_EQ(h.stageOf(0), c.relaunchStage);
    if (c.box.empty()) {
      EXPECT_TRUE(h.boxes.empty());
    } else {
      ASSERT_EQ(h.boxes.size(), 1u);
      EXPECT_EQ(h.boxes[0].first, kTitle);
      EXPECT_EQ(h.boxes[0].second, c.box);
    }
    EXPECT_TRUE(h.asks.empty());
  }
}

TEST(RuntimeCheck, MessagesOfBothFlavours) {
  EXPECT_EQ(brokenRuntimeMessage("counter"),
            "浏览器组件（WebView2）已安装但无法启动。\n\n请先退出安全软件再试；仍不行请联系客服，我们远程处理。");
  EXPECT_TRUE(brokenRuntimeMessage("counter7").starts_with("Windows 7/2012 只能使用 WebView2 109 运行时"));
  EXPECT_EQ(runtimeMissingMessage(kPage), std::string("未检测到 Microsoft Edge WebView2 运行时。\n\n请安装后重试：\n") + kPage);
  EXPECT_EQ(installFailedMessage("坏了", kPage), std::string("自动安装没有成功：坏了\n\n请手动安装后重试：\n") + kPage);
  EXPECT_TRUE(missingRuntimeCounter7Message().starts_with("这台电脑是 Windows 7/2012，不能自动安装最新版浏览器组件。\n\n"));
}

// A browser of the system's as the engine: the messages name it, and since
// nobody can install it for the user, nothing is offered.
TEST(RuntimeCheck, ASystemBrowserIsNamedAndNeverOffered) {
  struct BrowserHost : FakeHost {
    std::string engineName() override { return "Microsoft Edge 或 Google Chrome 浏览器"; }
  };
  BrowserHost missing;
  missing.installerBytes = base::fail("不带安装程序", base::ErrKind::Unavailable);
  for (const char* flavour : {"counter", "counter7"}) {
    missing.boxes.clear();
    EXPECT_EQ(handleNoWebView2With(missing, kTitle, flavour, kPage), 1);
    ASSERT_EQ(missing.boxes.size(), 1u);
    EXPECT_EQ(missing.boxes[0].second,
              std::string("未检测到Microsoft Edge 或 Google Chrome 浏览器。\n\n请安装后重试：\n") + kPage);
  }
  EXPECT_TRUE(missing.asks.empty());

  BrowserHost broken;
  broken.installed = true;
  broken.env.push_back("ORBIX_WV2_RETRIED=1");
  EXPECT_EQ(handleNoWebView2With(broken, kTitle, "counter", kPage), 1);
  ASSERT_EQ(broken.boxes.size(), 1u);
  EXPECT_TRUE(broken.boxes[0].second.starts_with("Microsoft Edge 或 Google Chrome 浏览器已安装但无法启动。"))
      << broken.boxes[0].second;
  EXPECT_NE(broken.boxes[0].second.find("远程调试"), std::string::npos);
}

TEST(RuntimeCheck, MissingRuntimeWithoutInstalling) {
  struct Case {
    const char* name;
    const char* stage;
    const char* flavour;
    bool answer;
    bool asked;
    std::string box;
  } cases[] = {
      {"after an install or wipe", "1", "counter", true, false, runtimeMissingMessage(kPage)},
      {"Windows 7 build", nullptr, "counter7", true, false, missingRuntimeCounter7Message()},
      {"user says no", nullptr, "counter", false, true, runtimeMissingMessage(kPage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    h.answer = c.answer;
    if (c.stage) h.env.push_back(std::string("ORBIX_WV2_RETRIED=") + c.stage);
    EXPECT_EQ(handleNoWebView2With(h, kTitle, c.flavour, kPage), 1);
    ASSERT_EQ(h.asks.size(), c.asked ? 1u : 0u);
    if (c.asked) EXPECT_EQ(h.asks[0].second, installOfferMessage());
    ASSERT_EQ(h.boxes.size(), 1u);
    EXPECT_EQ(h.boxes[0].second, c.box);
    EXPECT_TRUE(h.runs.empty());
    EXPECT_TRUE(h.relaunches.empty());
    EXPECT_TRUE(h.tempIsEmpty()) << "no installer may be written";
  }
}

TEST(RuntimeCheck, InstallOutcomes) {
  struct Case {
    const char* name;
    bool registers;
    base::Result<int> exit;
    int want;
    std::string box;  // empty: relaunched with stage "1"
  } cases[] = {
      {"installed", true, 0, 0, ""},
      {"failure status but registered", true, 5, 0, ""},
      {"failure status", false, 5, 1,
       installFailedMessage("安装程序退出码 5（多半是下载运行时失败，请检查网络后重试）", kPage)},
      {"unknown status", false, -1, 1,
       installFailedMessage("安装程序退出码 -1（多半是下载运行时失败，请检查网络后重试）", kPage)},
      {"ran but nothing registered", false, 0, 1, installFailedMessage("安装程序已运行但未检测到运行时", kPage)},
      {"could not start", false, base::fail("无法启动 setup: 权限不够"), 1, installFailedMessage("无法启动 setup: 权限不够", kPage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    h.answer = true;
    h.installerRegisters = c.registers;
    h.installerExit = c.exit;
    EXPECT_EQ(handleNoWebView2With(h, kTitle, "counter", kPage), c.want);
    ASSERT_EQ(h.runs.size(), 1u);
    const auto& run = h.runs[0];
    EXPECT_EQ(run.file.filename(), "MicrosoftEdgeWebView2Setup.exe");
    EXPECT_EQ(run.file.parent_path().parent_path(), h.temp.path()) << "in a folder of its own";
    EXPECT_EQ(run.content, "MZ fake installer");
    if (testenv::kHasPosixModes) EXPECT_EQ(run.perms & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(run.args, std::vector<std::string>{"/install"});
    EXPECT_TRUE(h.tempIsEmpty()) << "the installer's folder goes afterwards";
    if (c.box.empty()) {
      EXPECT_TRUE(h.boxes.empty());
      ASSERT_EQ(h.relaunches.size(), 1u);
      EXPECT_EQ(h.stageOf(0), "1");
    } else {
      ASSERT_EQ(h.boxes.size(), 1u);
      EXPECT_EQ(h.boxes[0].second, c.box);
      EXPECT_TRUE(h.relaunches.empty());
    }
  }
}

TEST(RuntimeCheck, InstallerThatCannotBeWrittenOrDoesNotExist) {
  FakeHost none;
  none.answer = true;
  none.installerBytes = base::fail("这个系统没有安装程序", base::ErrKind::Unavailable);
  EXPECT_EQ(handleNoWebView2With(none, kTitle, "counter", kPage), 1);
  ASSERT_EQ(none.boxes.size(), 1u);
  EXPECT_TRUE(none.asks.empty()) << "no installer: nothing to offer";
  EXPECT_EQ(none.boxes[0].second, runtimeMissingMessage(kPage));

  // A temp folder that is a file: nothing can be written below it.
  struct FileAsTemp : FakeHost {
    fs::path tempDir() override { return temp / "file"; }
  } h;
  h.answer = true;
  std::ofstream(h.temp / "file") << "x";
  EXPECT_EQ(handleNoWebView2With(h, kTitle, "counter", kPage), 1);
  ASSERT_EQ(h.boxes.size(), 1u);
  EXPECT_TRUE(h.boxes[0].second.starts_with("自动安装没有成功：写入安装程序失败（")) << h.boxes[0].second;
  EXPECT_TRUE(h.runs.empty());
}

TEST(RuntimeCheck, StageVariableIsNeverTwiceInTheChildEnvironment) {
  std::vector<std::string> env = {"A=1", "ORBIX_WV2_RETRIED=wait", "ORBIX_WV2_RETRIEDX=keep", "B=2",
                                  "ORBIX_WV2_RETRIED=1"};
  EXPECT_EQ(stageEnvironment(env, "1"),
            (std::vector<std::string>{"A=1", "ORBIX_WV2_RETRIEDX=keep", "B=2", "ORBIX_WV2_RETRIED=1"}));
  EXPECT_EQ(stageEnvironment({}, "wait"), std::vector<std::string>{"ORBIX_WV2_RETRIED=wait"});
}

}  // namespace
}  // namespace shell
