#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>

#include "shell/console.h"
#include "test_env.h"

namespace shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kConsole = "http://127.0.0.1:8787/counter?v=1.7.14";
constexpr const char* kOrigin = "http://127.0.0.1:8787";
constexpr const char* kToken = "f00dcafe";

TEST(ConsoleWindowSize, FollowsDpi) {
  struct Case {
    int dpi, w, h;
  } cases[] = {{96, 1280, 820}, {144, 1920, 1230}, {120, 1600, 1025}, {97, 1293, 828}};
  for (const auto& c : cases) {
    auto s = consoleWindowSize(c.dpi);
    EXPECT_EQ(s.width, c.w) << c.dpi;
    EXPECT_EQ(s.height, c.h) << c.dpi;
  }
}

TEST(WebOrigin, AsABrowserWritesIt) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"http://127.0.0.1:8787/counter?v=1.7.14", "http://127.0.0.1:8787"},
      {"https://Cloud.Example.COM:443/x", "https://cloud.example.com"},
      {"http://h:80", "http://h"},
      {"https://h:8443", "https://h:8443"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"ftp://h/", ""},
      {"about:blank", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(webOrigin(c.url), c.origin) << c.url;
}

TEST(BridgeRules, ConsoleMayCallEverythingHelpPageOnlyItsButtonsOthersNothing) {
  const char* names[] = {"hvCode", "hvTitle", "hvDeskSync", "hvOK", "hvReload", "hvHeal"};
  struct Case {
    const char* origin;
    const char* token;
    Caller caller;
    std::vector<bool> allowed;  // in the order of `names`
  } cases[] = {
      {kOrigin, "", Caller::Console, {true, true, true, true, true, true}},
      {"http://localhost:8787", "", Caller::Other, {false, false, false, false, false, false}},
      {"https://127.0.0.1:8787", "", Caller::Other, {false, false, false, false, false, false}},
      {"null", kToken, Caller::Fallback, {false, false, false, true, true, true}},
      {"http://evil.example", kToken, Caller::Fallback, {false, false, false, true, true, true}},
      {"null", "", Caller::Other, {false, false, false, false, false, false}},
      {"null", "f00dcafe0", Caller::Other, {false, false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    platform::BridgeCall call{.name = "", .arg = "", .origin = c.origin, .token = c.token};
    Caller got = classifyCaller(call, kOrigin, kToken);
    EXPECT_EQ(got, c.caller) << c.origin << " " << c.token;
    for (std::size_t i = 0; i < std::size(names); ++i)
      EXPECT_EQ(bridgeAllowed(names[i], got), c.allowed[i]) << c.origin << " " << names[i];
  }
  // Without a token of its own no page counts as the help page.
  EXPECT_EQ(classifyCaller({.origin = "null", .token = ""}, kOrigin, ""), Caller::Other);
}

TEST(FallbackPage, TextsInOrderWithEscapedContacts) {
  std::string html = fallbackPageHtml("微信 <kelvo>", "400-1 & 2", kToken);
  const char* inOrder[] = {
      "<html lang=\"zh-CN\">",
      "<meta charset=\"utf-8\">",
      "<title>吧台端</title>",
      "Microsoft YaHei UI",
      "window.hvPageToken = \"f00dcafe\"",
      "<h1>界面没能加载出来</h1>",
      "吧台端连上了，但页面没画出来。常见的原因有三个：",
      "<ol>",
      "<li>店里网络不通，或者被路由器/防火墙拦住了</li>",
      "<li>这台机器的浏览器组件（WebView2）需要修复</li>",
      "<li>安全软件把它拦了，把吧台端加进白名单就好</li>",
      "onclick=\"hvReload()\">重新加载</button>",
      "onclick=\"if (confirm('会清掉本机缓存并重开吧台端，需要重新登录一次。继续？')) hvHeal()\">修复后重启</button>",
      "两个都试过还是这样，联系客服：微信 &lt;kelvo&gt;，电话 400-1 &amp; 2",
  };
  std::size_t at = 0;
  for (const char* part : inOrder) {
    auto found = html.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part;
    at = found;
  }
  EXPECT_EQ(html.find("<script>extra</script>"), std::string::npos);
  EXPECT_NE(fallbackPageHtml("a", "b", kToken, "extra").find("<script>extra</script>"), std::string::npos);
}

TEST(DeskSync, LoopbackPostWithoutProxy) {
  auto r = deskSyncRequest();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "http://127.0.0.1:18900/lan/sync-now");
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].name, "Content-Type");
  EXPECT_EQ(r.headers[0].value, "application/json");
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(r.timeout, std::chrono::seconds(3));
  EXPECT_EQ(r.proxy, platform::Proxy::None);
}

TEST(ResetProfile, RemovesOnlyTheEnginesFolderOfTheRightDirectory) {
  testenv::TempDir root;
  auto outside = root / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "x";
  auto make = [&](const fs::path& d) {
    fs::create_directories(d / "webkitgtk" / "cache" / "deep");
    std::ofstream(d / "webkitgtk" / "cookies.db") << "c";
    std::ofstream(d / "webkitgtk" / "cache" / "deep" / "blob") << "b";
    if (testenv::kFilesystemLinks) fs::create_directory_symlink(outside, d / "webkitgtk" / "link");
    std::ofstream(d / "cafe-code.txt") << "CAFE";
    fs::create_directories(d / "desk");
    std::ofstream(d / "desk" / "last_sync.json") << "{}";
  };
  auto right = root / "lad" / "HalvardCounter";
  make(right);
  EXPECT_TRUE(resetWebViewProfileIn(right, "webkitgtk"));
  EXPECT_FALSE(fs::exists(right / "webkitgtk"));
  EXPECT_TRUE(fs::exists(right / "cafe-code.txt"));
  EXPECT_TRUE(fs::exists(right / "desk" / "last_sync.json"));
  EXPECT_TRUE(fs::exists(outside / "keep.txt")) << "a link is removed, never followed";

  auto wrong = root / "lad" / "SomethingElse";
  make(wrong);
  EXPECT_FALSE(resetWebViewProfileIn(wrong, "webkitgtk"));
  EXPECT_TRUE(fs::exists(wrong / "webkitgtk" / "cookies.db"));
  for (const char* bad : {"", "..", ".", "a/b", "../HalvardCounter"}) {
    EXPECT_FALSE(resetWebViewProfileIn(right, bad)) << bad;
    EXPECT_TRUE(fs::exists(right / "cafe-code.txt"));
  }
}

// A browser window whose UI thread is the test thread: dispatched work waits
// in a queue until the test pumps it.
class FakeView final : public platform::WebView {
 public:
  std::map<std::string, std::function<void(const platform::BridgeCall&)>> bound;
  std::vector<std::string> loads;  // "url:..." or "html"
  int terminated = 0;

  void bind(std::string name, std::function<void(const platform::BridgeCall&)> h) override { bound[name] = std::move(h); }
  void navigate(std::string url) override { loads.push_back("url:" + url); }
  void setHtml(std::string) override { loads.push_back("html"); }
  void dispatch(std::function<void()> fn) override {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
  }
  void terminate() override { ++terminated; }
  void run() override {}
  void raise() override {}
  void snapshotPng(std::function<void(std::string)> done) override { done({}); }
  void onPageGone(std::function<void()> fn) override { pageGone = std::move(fn); }
  std::function<void()> pageGone;

  void call(const std::string& name, const std::string& origin, const std::string& token = "",
            const std::string& arg = "") {
    auto it = bound.find(name);
    ASSERT_NE(it, bound.end()) << name;
    it->second({name, arg, origin, token});
  }
  // Runs what was dispatched so far; waits for at least `atLeast` items first.
  void pump(std::size_t atLeast = 0) {
    std::deque<std::function<void()>> work;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return queue_.size() >= atLeast; });
      work.swap(queue_);
    }
    for (auto& f : work) f();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

// The watch period, ended by the test.
class Gate {
 public:
  bool sleep(std::stop_token st) {
    std::unique_lock lk(mu_);
    ++sleeping_;
    cv_.notify_all();
    bool passed = cv_.wait(lk, st, [&] { return permits_ > 0; });
    --sleeping_;
    if (passed) --permits_;
    return passed;
  }
  void waitSleeping(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return sleeping_ >= n; });
  }
  void release(int n = 1) {
    {
      std::lock_guard lk(mu_);
      permits_ += n;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int sleeping_ = 0, permits_ = 0;
};

struct ConsoleFixture : ::testing::Test {
  FakeView view;
  Gate gate;
  std::vector<std::string> codes;
  int deskSyncs = 0;
  std::unique_ptr<ConsoleWindow> console;

  void SetUp() override {
    console = std::make_unique<ConsoleWindow>(
        view, kConsole, "<fallback>", kToken,
        ConsoleHooks{.saveCode = [this](std::string_view c) { codes.emplace_back(c); },
                     .deskSync = [this] { ++deskSyncs; },
                     .watchSleep = [this](std::stop_token st) { return gate.sleep(st); }});
    console->start();
  }
  void TearDown() override { console.reset(); }
  // Lets every sleeping watch finish and runs what they dispatched.
  void endWatches(int sleeping) {
    gate.waitSleeping(sleeping);
    gate.release(sleeping);
    console->joinWatches();
    view.pump();
  }
};

TEST_F(ConsoleFixture, OpensTheConsoleWithEveryBridgeFunction) {
  std::vector<std::string> names;
  for (const auto& [n, _] : view.bound) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"hvCode", "hvDeskSync", "hvHeal", "hvOK", "hvReload", "hvTitle"}));
  EXPECT_EQ(view.loads, std::vector<std::string>{std::string("url:") + kConsole});
}

TEST_F(ConsoleFixture, BridgeCallsFromTheConsoleActAndFromOthersDoNot) {
  view.call("hvCode", "http://localhost:8787", "", "EVIL");
  view.call("hvDeskSync", "http://localhost:8787");
  view.call("hvHeal", "null");
  view.call("hvCode", "null", kToken, "EVIL");  // the help page has no business with the code
  EXPECT_TRUE(codes.empty());
  EXPECT_EQ(deskSyncs, 0);
  EXPECT_FALSE(console->healRequested());

  view.call("hvCode", kOrigin, "", "CAFE-1");
  view.call("hvTitle", kOrigin, "", "别的标题");
  view.call("hvDeskSync", kOrigin);
  EXPECT_EQ(codes, std::vector<std::string>{"CAFE-1"});
  EXPECT_EQ(deskSyncs, 1);
  EXPECT_EQ(view.terminated, 0);
}

TEST_F(ConsoleFixture, BlankConsoleGetsTheHelpPage) {
  endWatches(1);
  EXPECT_EQ(view.loads.back(), "html");
  EXPECT_FALSE(console->rendered());
}

TEST_F(ConsoleFixture, RenderedConsoleKeepsItsPage) {
  view.call("hvOK", kOrigin);
  endWatches(1);
  EXPECT_EQ(view.loads.size(), 1u);
  EXPECT_TRUE(console->rendered());
}

TEST_F(ConsoleFixture, APageWhoseRendererDiedGetsTheHelpPageAtOnce) {
  view.call("hvOK", kOrigin);
  ASSERT_TRUE(view.pageGone);
  view.pageGone();
  EXPECT_EQ(view.loads.back(), "html");
  view.call("hvReload", "null", kToken);
  EXPECT_EQ(view.loads.back(), std::string("url:") + kConsole);
}

TEST_F(ConsoleFixture, ForeignOkDoesNotCountAsRendered) {
  view.call("hvOK", "http://localhost:8787");
  endWatches(1);
  EXPECT_EQ(view.loads.back(), "html");
}

TEST_F(ConsoleFixture, ReloadNavigatesAgainAndRearmsTheWatch) {
  endWatches(1);
  ASSERT_EQ(view.loads.back(), "html");
  view.call("hvReload", "null", kToken);
  EXPECT_EQ(view.loads.back(), std::string("url:") + kConsole);
  endWatches(1);
  EXPECT_EQ(view.loads, (std::vector<std::string>{std::string("url:") + kConsole, "html",
                                                  std::string("url:") + kConsole, "html"}));
}

TEST_F(ConsoleFixture, EarlierWatchFiringAfterReloadAndOkChangesNothing) {
  gate.waitSleeping(1);
  view.call("hvReload", kOrigin);  // a second watch while the first still sleeps
  view.call("hvOK", kOrigin);
  endWatches(2);
  EXPECT_EQ(view.loads.back(), std::string("url:") + kConsole);
}

TEST_F(ConsoleFixture, RepairAsksToEndTheWindow) {
  view.call("hvHeal", "null", kToken);
  EXPECT_TRUE(console->healRequested());
  EXPECT_EQ(view.terminated, 1);
}

TEST_F(ConsoleFixture, NothingReachesThePageAfterShutdown) {
  gate.waitSleeping(1);
  gate.release();
  console->joinWatches();
  console->shutdown();
  view.pump();
  EXPECT_EQ(view.loads.size(), 1u);
}

}  // namespace
}  // namespace shell
