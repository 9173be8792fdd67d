// The bridge's relay between the cloud and the executor, over a scripted
// HTTP client: commands and their reports, discovery with key exchange, the
// key restore, the state sync and the log upload; and its plain rules.
#include "midea/bridge.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>

#include "base/json.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "support/route_client.h"
#include "test_env.h"

namespace midea {
namespace {

using base::json;
using unittest::RouteClient;

constexpr const char* kCloud = "http://cloud.test";
constexpr const char* kExec = "http://exec.test";

using testenv::slurp;

struct Rig {
  testenv::TempDir dir;
  std::shared_ptr<RouteClient> http = std::make_shared<RouteClient>();
  app::Cloud cloud{kCloud, http};
  // Who listens on the executor's port: nobody that the table shows, unless
  // a test says so; `tableFails`: the table cannot be read.
  std::mutex portMu;
  std::vector<platform::PortListener> listening;
  bool tableFails = false;
  std::unique_ptr<Bridge> bridge;
  explicit Rig(bool executorUp = true, std::string code = "C 1") {
    if (executorUp) http->on(std::string(kExec) + "/health", 200, "{}");
    bridge = std::make_unique<Bridge>(
        Env{.dataDir = dir.path(),
            .cloud = &cloud,
            .cafeCode = [code] { return code; },
            .executor = kExec,
            .interfaces = [] { return base::Result<std::vector<platform::Iface>>{}; },
            .listeners = [this](std::uint16_t port, long) -> base::Result<std::vector<platform::PortListener>> {
              EXPECT_EQ(port, kPort);
              std::lock_guard lk(portMu);
              if (tableFails) return base::fail("no table");
              return listening;
            },
            .execSettle = std::chrono::milliseconds(0)});
  }
  void listen(std::vector<platform::PortListener> l) {
    std::lock_guard lk(portMu);
    listening = std::move(l);
  }
  std::vector<platform::HttpRequest> to(const std::string& url) const {
    std::vector<platform::HttpRequest> out;
    for (auto& r : http->sent())
      if (r.url == url) out.push_back(r);
    return out;
  }
  std::string log() const { return slurp(dir / "midea.log"); }
};

TEST(MideaRules, KeyCodesKeyIdsAndNetworks) {
  const std::pair<const char*, const char*> codes[] = {
      {"云端登录失败", "auth_cloud"}, {"安全通道建立不了", "auth_cloud"}, {"设备没有返回钥匙", "auth_none"},
      {"token 为空", "auth_none"},    {"", "auth_busy"},                   {"timeout", "auth_busy"}};
  for (auto [err, code] : codes) EXPECT_EQ(authCode(err), code) << err;

  for (const char* ok : {"1234567", "A1-b_c", "设备 1"}) EXPECT_TRUE(safeKeyId(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:x", "CON", "nul", "x.", "x "}) EXPECT_FALSE(safeKeyId(bad)) << bad;

  platform::Iface lan{.name = "lan", .up = true, .addrs = {{{192, 168, 1, 23}, {255, 255, 255, 0}},
                                                           {{10, 1, 2, 3}, {255, 0, 255, 0}},  // not contiguous
                                                           {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                                                            std::vector<std::uint8_t>(16, 0xff)}}};
  platform::Iface vm{.name = "vm", .up = true, .addrs = {{{172, 16, 5, 9}, {255, 255, 240, 0}}}};
  platform::Iface down{.name = "down", .up = false, .addrs = {{{192, 168, 9, 1}, {255, 255, 255, 0}}}};
  platform::Iface lo{.name = "lo", .up = true, .loopback = true, .addrs = {{{127, 0, 0, 1}, {255, 0, 0, 0}}}};
  EXPECT_EQ(scannedNets({lan, down, lo, vm}, " 10.0.0.0/24 ；192.168.50.0/24, 10.0.0.0/24，;192.168.1.0/24"),
            (std::vector<std::string>{"192.168.1.0/24", "172.16.0.0/20", "10.0.0.0/24", "192.168.50.0/24"}));
  EXPECT_EQ(scannedNets({}, ""), std::vector<std::string>{});
}

TEST(MideaRelay, CommandsRunInOrderAndEachIsReported) {
  Rig rig;
  const std::string pull = std::string(kCloud) + "/c/midea/pull?code=C+1&ag=1&av=%3F";
  json cmds = json::array({
      {{"id", 1}, {"device_id", 11}, {"midea_id", "m1"}, {"payload", R"({"op":"power","on":true,"midea_id":"forged"})"}},
      {{"id", 2}, {"device_id", 12}, {"midea_id", "m2"}, {"payload", "[1,2]"}},
      {{"id", 3}, {"device_id", 13}, {"midea_id", "m3"}, {"payload", "42"}},
      {{"id", 4}, {"device_id", 14}, {"midea_id", "m4"}, {"payload", "{broken"}},
  });
  rig.http->on(pull, 200, base::dumpJson(json{{"ok", true}, {"cmds", cmds}}));
  rig.http->on(std::string(kExec) + "/exec", 200, R"({"ok":true,"err":""})");
  rig.bridge->pullAndRun();

  auto execs = rig.to(std::string(kExec) + "/exec");
  ASSERT_EQ(execs.size(), 1u) << "only the object payload reaches the executor";
  EXPECT_EQ(*base::parseJson(execs[0].body), (json{{"op", "power"}, {"on", true}, {"midea_id", "m1"}}));
  auto reports = rig.to(std::string(kCloud) + "/c/midea/report?code=C+1");
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(*base::parseJson(reports[0].body), (json{{"id", 1}, {"ok", true}, {"err", ""}}));
  for (int i = 1; i < 4; ++i)
    EXPECT_EQ(*base::parseJson(reports[i].body), (json{{"id", i + 1}, {"ok", false}, {"err", "指令格式错误"}}));
  EXPECT_NE(rig.log().find("指令 4 设备 m4 执行失败: 指令格式错误"), std::string::npos);
}

TEST(MideaRelay, ExecutorRepliesMapToTheirErrors) {
  struct Case {
    RouteClient::Answer answer;
    const char* err;  // nullptr: success
  };
  const Case cases[] = {
      {{200, R"({"ok":true})"}, nullptr},
      {{500, R"({"ok":false,"err":"设备离线"})"}, "设备离线"},
      {{200, R"({"ok":false})"}, ""},
      {{200, "<html>"}, "执行器返回异常"},
      {{200, R"({"ok":"yes"})"}, "执行器返回异常"},
      {{200, std::string(70000, ' ')}, "执行器返回异常"},
      {{0, "", base::ErrKind::Refused}, "执行器无响应"},
      {{0, "", base::ErrKind::Timeout}, "执行器无响应"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.http->on(std::string(kExec) + "/exec", c.answer);
    auto r = rig.bridge->exec(1, 2, "m", "{}");
    if (!c.err) {
      EXPECT_TRUE(r) << c.answer.body;
    } else {
      ASSERT_FALSE(r) << c.answer.body;
      EXPECT_EQ(r.error().message, c.err) << c.answer.body;
    }
    auto sent = rig.to(std::string(kExec) + "/exec");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].maxBody, 65536u);
    EXPECT_EQ(sent[0].timeout, std::chrono::seconds(30));
  }
}

TEST(MideaRelay, AScanAskedWithCommandsRunsBesideThem) {
  Rig rig;
  rig.http->on(std::string(kCloud) + "/c/midea/pull?code=C+1&ag=1&av=%3F", 200,
               base::dumpJson(json{{"ok", true},
                                   {"want_scan", true},
                                   {"cmds", json::array({{{"id", 7}, {"midea_id", "m"}, {"payload", "{}"}}})}}));
  rig.http->on(std::string(kExec) + "/exec", 200, R"({"ok":true})");
  rig.http->on(std::string(kExec) + "/discover", 200, R"({"ok":true,"devices":[]})");
  // The command holds until the scan has asked the executor: were they run
  // one after the other, this would wait in vain.
  std::mutex mu;
  std::condition_variable cv;
  bool discovered = false, waitedInVain = false;
  rig.http->onSend([&](const platform::HttpRequest& r) {
    std::unique_lock lk(mu);
    if (r.url == std::string(kExec) + "/discover") {
      discovered = true;
      cv.notify_all();
    } else if (r.url == std::string(kExec) + "/exec") {
      waitedInVain = !cv.wait_for(lk, std::chrono::seconds(20), [&] { return discovered; });
    }
  });
  rig.bridge->pullAndRun();
  EXPECT_FALSE(waitedInVain);
  EXPECT_EQ(rig.to(std::string(kCloud) + "/c/midea/report?code=C+1").size(), 1u);
  rig.bridge.reset();  // waits for the scan
  auto scans = rig.to(std::string(kCloud) + "/c/midea/scan?code=C+1");
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(*base::parseJson(scans[0].body), (json{{"found", 0}, {"nets", json::array()}, {"err", ""}}));
}

TEST(MideaRelay, DiscoveryExchangesKeysOnlyWhereNeededAndReportsTheirState) {
  Rig rig;
  std::filesystem::create_directories(rig.dir / "midea");
  std::ofstream(rig.dir / "midea/p3-keyed.json") << R"({"key":"k","token":"t"})";
  std::ofstream(rig.dir / "midea/p3-emptytoken.json") << R"({"key":"k","token":""})";
  auto dev = [](const char* id, int proto, const char* err = nullptr) {
    json d = {{"midea_id", id}, {"ip", "192.168.1.20"}, {"port", 6444}, {"protocol", proto},
              {"model", "KFR-35"}, {"sn", "SN1"}, {"type", "ac"}};
    if (err) d["err"] = err;
    return d;
  };
  json found = json::array({dev("p2", 2, "as given"), dev("p2-plain", 2), dev("p3-keyed", 3, "kept"),
                            dev("p3-emptytoken", 3), dev("p3-cloud", 3), dev("p3-none", 3), dev("p3-busy", 3),
                            dev("p3-lost", 4), dev("p3-junk", 3)});
  rig.bridge->setScanNets("10.0.0.0/24；10.0.1.0/24");
  rig.http->on(std::string(kExec) + "/discover?nets=10.0.0.0%2F24%EF%BC%9B10.0.1.0%2F24", 200,
               base::dumpJson(json{{"ok", true}, {"err", ""}, {"devices", found}}));
  // The key exchange answers per device.
  std::map<std::string, std::pair<int, std::string>> token = {
      {"p3-emptytoken", {200, R"({"ok":true,"token":"T1","key":"K1"})"}},
      {"p3-cloud", {200, R"({"ok":false,"err":"云端通道不通"})"}},
      {"p3-none", {200, R"({"ok":true,"token":"","err":"设备没有返回"})"}},
      {"p3-busy", {200, R"({"ok":false,"err":"正忙"})"}},
      {"p3-junk", {200, "not json"}},
  };
  std::vector<std::string> asked;
  rig.http->respond([&](const platform::HttpRequest& r) -> std::optional<RouteClient::Answer> {
    if (r.url != std::string(kExec) + "/token") return std::nullopt;
    auto id = (*base::parseJson(r.body))["device_id"].get<std::string>();
    asked.push_back(id);
    auto it = token.find(id);
    if (it == token.end()) return RouteClient::Answer{0, "", base::ErrKind::Refused};
    return RouteClient::Answer{it->second.first, it->second.second};
  });
  auto res = rig.bridge->discoverAndReport();
  EXPECT_EQ(res.count, 9);
  EXPECT_EQ(res.message, "");
  EXPECT_EQ(asked, (std::vector<std::string>{"p3-emptytoken", "p3-cloud", "p3-none", "p3-busy", "p3-lost", "p3-junk"}));
  auto tokenReq = rig.to(std::string(kExec) + "/token");
  EXPECT_EQ(*base::parseJson(tokenReq[0].body),
            (json{{"device_id", "p3-emptytoken"}, {"ip", "192.168.1.20"}, {"port", 6444}, {"protocol", 3}, {"type", "ac"}}));

  auto reports = rig.to(std::string(kCloud) + "/c/midea/devices?code=C+1");
  ASSERT_EQ(reports.size(), 1u);
  std::map<std::string, json> errs;
  const json body = *base::parseJson(reports[0].body);
  for (const auto& d : body["devices"])
    errs[d["midea_id"].get<std::string>()] = d.contains("err") ? d["err"] : json();
  EXPECT_EQ(errs, (std::map<std::string, json>{{"p2", "as given"},
                                                {"p2-plain", nullptr},
                                                {"p3-keyed", "kept"},
                                                {"p3-emptytoken", ""},
                                                {"p3-cloud", "auth_cloud"},
                                                {"p3-none", "auth_none"},
                                                {"p3-busy", "auth_busy"},
                                                {"p3-lost", "auth_busy"},
                                                {"p3-junk", "auth_busy"}}));
  auto keys = rig.to(std::string(kCloud) + "/c/midea/auth?code=C+1");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(*base::parseJson(keys[0].body), (json{{"midea_id", "p3-emptytoken"}, {"token", "T1"}, {"key", "K1"}}));
  auto log = rig.log();
  EXPECT_NE(log.find("发现 9 台美的设备"), std::string::npos);
  EXPECT_NE(log.find("设备 p3-cloud 换钥匙失败: 云端通道不通"), std::string::npos);
  EXPECT_NE(log.find("设备 p3-lost 换钥匙没发出去: "), std::string::npos);
  EXPECT_EQ(log.find("T1"), std::string::npos) << "keys never reach the log";
  EXPECT_EQ(log.find("K1"), std::string::npos);
}

TEST(MideaRelay, DiscoveryFailuresGiveTheUserMessages) {
  struct Case {
    bool code, up;
    RouteClient::Answer discover;
    const char* message;
    const char* logged;
  };
  const Case cases[] = {
      {false, true, {200, "{}"}, "吧台机还没连上后台，请稍后再试", nullptr},
      {true, false, {200, "{}"}, "吧台机这会儿还没准备好，过一两分钟再点一次", "服务器清单里没有美的执行器"},
      {true, true, {0, "", base::ErrKind::Timeout}, "吧台机上没能开始查找，过一会儿再点一次", "找设备失败: "},
      {true, true, {200, "[]"}, "查找没能完成，过一会儿再点一次", "找设备的回包看不懂"},
      {true, true, {200, R"({"ok":true,"devices":{}})"}, "查找没能完成，过一会儿再点一次", "找设备的回包看不懂"},
      {true, true, {200, R"({"ok":false,"err":"网卡不通"})"}, "查找没能完成，过一会儿再点一次", "找设备失败: 网卡不通"},
      {true, true, {200, R"({"ok":true,"devices":[]})"}, "", nullptr},
  };
  for (const auto& c : cases) {
    Rig rig(c.up, c.code ? "C" : "");
    rig.http->on(std::string(kCloud) + "/download/manifest.json", 200, "{}");
    rig.http->on(std::string(kExec) + "/discover", c.discover);
    auto r = rig.bridge->discoverAndReport();
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.message, c.message);
    if (c.logged) EXPECT_NE(rig.log().find(c.logged), std::string::npos) << c.message;
    EXPECT_TRUE(rig.to(std::string(kCloud) + "/c/midea/devices?code=C").empty());
  }
}

TEST(MideaRelay, KeyRestoreWritesOnlyMissingSafeKeys) {
  Rig rig;
  std::filesystem::create_directories(rig.dir / "midea");
  std::ofstream(rig.dir / "midea/have.json") << R"({"key":"mine","token":"mine"})";
  json auth = json::array({{{"midea_id", "have"}, {"token", "cloud"}, {"key", "cloud"}},
                           {{"midea_id", "new1"}, {"token", "T"}, {"key", "K"}},
                           {{"midea_id", "notoken"}, {"token", ""}, {"key", "K"}},
                           {{"midea_id", "../escape"}, {"token", "T"}, {"key", "K"}},
                           {{"midea_id", "COM1"}, {"token", "T"}, {"key", "K"}},
                           {{"midea_id", "new2"}, {"token", "T2"}, {"key", "K2"}}});
  rig.http->on(std::string(kCloud) + "/c/midea/auth?code=C+1", 200, base::dumpJson(json{{"ok", true}, {"auth", auth}}));
  rig.bridge->authRestore();
  EXPECT_EQ(slurp(rig.dir / "midea/have.json"), R"({"key":"mine","token":"mine"})");
  EXPECT_EQ(*base::parseJson(slurp(rig.dir / "midea/new1.json")), (json{{"key", "K"}, {"token", "T"}}));
  EXPECT_TRUE(std::filesystem::exists(rig.dir / "midea/new2.json"));
  EXPECT_FALSE(std::filesystem::exists(rig.dir / "midea/notoken.json"));
  EXPECT_FALSE(std::filesystem::exists(rig.dir / "escape.json"));
  EXPECT_FALSE(std::filesystem::exists(rig.dir / "midea/COM1.json"));
  EXPECT_TRUE(rig.bridge->hasLocalKey("new1"));
  EXPECT_FALSE(rig.bridge->hasLocalKey("notoken"));
  EXPECT_FALSE(rig.bridge->hasLocalKey("../escape"));
  auto log = rig.log();
  EXPECT_NE(log.find("从服务器补回 2 台设备的钥匙"), std::string::npos);
  EXPECT_EQ(log.find("T2"), std::string::npos);
}

TEST(MideaRelay, StateSyncAsksOnlyARunningExecutorAndKeepsListOrder) {
  {
    Rig down(false);
    down.bridge->stateSync();
    EXPECT_EQ(down.http->urls(), std::vector<std::string>{std::string(kExec) + "/health"})
        << "no cloud list, no manifest, no start";
  }
  Rig rig;
  rig.http->on(std::string(kCloud) + "/c/midea/list?code=C+1", 200,
               R"({"ok":true,"devices":[{"device_id":3,"midea_id":"c"},{"device_id":1,"midea_id":"a"},)"
               R"({"device_id":2,"midea_id":"b"},{"device_id":4,"midea_id":"d"}]})");
  std::map<std::string, std::string> replies = {{"c", R"({"ok":true,"on":true,"mode":"cool","indoor":26.5})"},
                                                {"a", R"({"ok":false})"},
                                                {"b", R"({"ok":true,"on":false,"mode":"off","indoor":null})"},
                                                {"d", "junk"}};
  rig.http->respond([&](const platform::HttpRequest& r) -> std::optional<RouteClient::Answer> {
    if (r.url != std::string(kExec) + "/state") return std::nullopt;
    return RouteClient::Answer{200, replies[(*base::parseJson(r.body))["midea_id"].get<std::string>()]};
  });
  rig.bridge->stateSync();
  auto posted = rig.to(std::string(kCloud) + "/c/midea/state?code=C+1");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(*base::parseJson(posted[0].body),
            (json{{"states", json::array({{{"device_id", 3}, {"on", true}, {"mode", "cool"}, {"indoor", 26.5}},
                                          {{"device_id", 2}, {"on", false}, {"mode", "off"}}})}}));
}

TEST(MideaRelay, LogUploadSendsTheTailOrTheFixedText) {
  Rig rig;
  const std::string url = std::string(kCloud) + "/c/midea/log?code=C+1";
  rig.bridge->uploadLog();
  auto sent = rig.to(url);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(*base::parseJson(sent[0].body), (json{{"text", kNoLog}}));
  EXPECT_EQ(std::string(kNoLog).size(), 69u);
  EXPECT_NE(rig.log().find("已按后台要求上传运行日志 69 字节"), std::string::npos);

  // A long log: its last 48 KiB, starting on a whole character.
  std::string big;
  while (big.size() < 100000) big += "一行日志 line\r\n";
  std::ofstream(rig.dir / "midea.log", std::ios::binary | std::ios::trunc) << big;
  rig.bridge->uploadLog();
  sent = rig.to(url);
  auto text = (*base::parseJson(sent.back().body))["text"].get<std::string>();
  EXPECT_LE(text.size(), kLogUpload);
  EXPECT_GE(text.size(), kLogUpload - 3);
  EXPECT_EQ(big.substr(big.size() - text.size()), text);
}

// --- Who holds the executor's port.

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

TEST(MideaPort, AForeignListenerGetsNoRequestAndCommandsFailClearly) {
  struct Case {
    std::vector<platform::PortListener> listening;
    bool tableFails;
    const char* logged;
  } cases[] = {
      {{{.pid = 4321, .program = "/usr/bin/python3"}}, false, "被进程 4321（/usr/bin/python3）占用"},
      {{{.pid = 0}}, false, "被一个看不到进程的程序（可能属于别的用户）占用"},
      // A program of the same name elsewhere is not ours.
      {{{.pid = 55, .program = "/opt/x/midea-agent.exe"}}, false, "被进程 55（/opt/x/midea-agent.exe）占用"},
      {{}, true, "端口表读不出来（no table）"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.listen(c.listening);
    {
      std::lock_guard lk(rig.portMu);
      rig.tableFails = c.tableFails;
    }
    const std::string pull = std::string(kCloud) + "/c/midea/pull?code=C+1&ag=0&av=";
    rig.http->on(
        pull, 200,
        base::dumpJson(json{
            {"ok", true},
            {"cmds",
             json::array(
                 {{{"id", 7}, {"device_id", 1}, {"midea_id", "dev7"}, {"payload", R"({"power":"on","temp":26})"}}})}}));
    rig.http->on(std::string(kExec) + "/exec", 200, R"({"ok":true})");
    rig.bridge->pullAndRun();
    rig.bridge->pullAndRun();
    rig.bridge->ensure();
    rig.bridge->stateSync();
    EXPECT_FALSE(rig.bridge->alive());
    EXPECT_EQ(rig.bridge->discoverAndReport().message, "吧台机这会儿还没准备好，过一两分钟再点一次");

    for (const auto& r : rig.http->sent()) {
      EXPECT_FALSE(r.url.starts_with(kExec)) << "sent to the foreign listener: " << r.url;
      EXPECT_EQ(r.url.find("manifest"), std::string::npos) << "nothing is installed or started: " << r.url;
    }
    auto reports = rig.to(std::string(kCloud) + "/c/midea/report?code=C+1");
    ASSERT_EQ(reports.size(), 2u) << c.logged;
    for (const auto& r : reports)
      EXPECT_EQ(*base::parseJson(r.body), (json{{"id", 7}, {"ok", false}, {"err", kPortTaken}}));
    EXPECT_EQ(rig.to(pull).size(), 2u) << "the pull says no executor answers";
    EXPECT_EQ(count(rig.log(), c.logged), 1u) << rig.log();

    // Gone: the port is free again, and said so once.
    rig.listen({});
    {
      std::lock_guard lk(rig.portMu);
      rig.tableFails = false;
    }
    EXPECT_TRUE(rig.bridge->alive());
    EXPECT_TRUE(rig.bridge->alive());
    EXPECT_EQ(count(rig.log(), "执行器端口 8767 不再被其他程序占用"), 1u) << rig.log();
  }
}

TEST(MideaPort, AnExecutorLeftRunningIsUsedOnlyWhileItsFileMatchesTheVersionFile) {
  Rig rig;
  const std::filesystem::path exe = rig.dir / kExecutorFile;
  ASSERT_TRUE(platform::writeFileAtomic(exe, "executor v2"));
  ASSERT_TRUE(platform::writeFileAtomic(rig.dir / kVersionFile, "2.0.0:" + platform::sha256Hex("executor v2")));
  rig.listen({{.pid = 900, .program = exe}});
  EXPECT_EQ(rig.bridge->holder(), Bridge::Holder::Ours);
  EXPECT_TRUE(rig.bridge->alive());
  EXPECT_EQ(rig.bridge->info().version, "2.0.0");
  rig.http->on(std::string(kExec) + "/exec", 200, R"({"ok":true})");
  EXPECT_TRUE(rig.bridge->exec(1, 2, "m", "{}"));
  EXPECT_EQ(rig.to(std::string(kExec) + "/exec").size(), 1u);

  // Another process of that file, now changed: not what the version file names.
  ASSERT_TRUE(platform::writeFileAtomic(exe, "something else"));
  rig.listen({{.pid = 901, .program = exe}});
  EXPECT_EQ(rig.bridge->holder(), Bridge::Holder::Foreign);
  auto r = rig.bridge->exec(1, 2, "m", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kPortTaken);
  EXPECT_EQ(rig.to(std::string(kExec) + "/exec").size(), 1u);

  // Nothing on the port at all: nobody to ask, nobody to refuse.
  rig.listen({});
  EXPECT_EQ(rig.bridge->holder(), Bridge::Holder::Nobody);
}

}  // namespace
}  // namespace midea
