// The cloud desktop's main loop decisions, login and switch-off, the call
// convention, and the LAN routes, driven without sleeping.
#include "desk/desk.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "desk/lan.h"
#include "net/runtime.h"
#include "support/route_client.h"
#include "test_env.h"

namespace desk {
namespace {

using namespace std::chrono_literals;
using unittest::RouteClient;

const std::string kBase = "http://cloud.test/desk";
const std::string kLogin = kBase + "/api/bar/login";
const std::string kSync = kBase + "/api/bar/sync";
const std::string kReport = kBase + "/api/bar/report";

using testenv::slurp;

std::string loginReply(const std::string& token = "tok-1", const std::string& cafe = "星河网咖") {
  return R"({"token":")" + token + R"(","cafe":{"id":7,"name":")" + cafe + R"(","expired":false}})";
}

// Two groups; PC 00-1A-2B-3C-4D-5E is in group 2 (电竞区), every other PC in
// the default group 1.
const char* kConfig = R"({
  "config_version": 12,
  "cafe": {"id": 7, "name": "星河网咖", "expired": true},
  "settings": {"volume": 55, "game_tuning": {"a": 1, "tier": "x", "group_tiers": {"2": "high"}, "b": 2}},
  "groups": [{"id": 1, "name": "大厅", "scheme_id": 10}, {"id": 2, "name": "电竞区", "scheme_id": 20}],
  "default_group_id": 1,
  "schemes": [{"id": 10, "name": "日常", "mode": "random", "interval_sec": 60, "fit": "contain", "items": [100, 101]},
              {"id": 20, "name": "赛事", "items": [101]}],
  "wallpapers": [
    {"id": 100, "name": "海", "type": "image", "url": "/m/sea.png",
     "sha256": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "size": 5, "ext": "png"},
    {"id": 101, "name": "官网", "type": "url", "url": "https://example.test/"}],
  "machines": [{"mac": "001a2b3c4d5e", "name": "电竞01", "group_id": 2}]
})";

struct DeskLoop : ::testing::Test {
  testenv::TempDir tmp;
  std::filesystem::path dir = tmp.path() / "desk";
  std::uint16_t httpPort = 0;
  RouteClient http;
  base::ManualClock clock;
  std::string code = "CAFE-1";
  std::optional<std::string> guid = "GUID-1";
  std::unique_ptr<net::Runtime> rt;
  bool withLan = false;
  bool rpc = false;  // the remote-view poll, off unless a test looks at it
  std::unique_ptr<Desk> d;

  Desk& make() {
    Options o;
    o.dir = dir;
    o.apiBase = kBase;
    o.http = &http;
    o.code = [this] { return code; };
    o.clock = &clock;
    o.httpPort = httpPort;
    o.udpPort = 0;
    o.loopbackOnly = true;
    o.machineGuid = [this] { return guid; };
    o.lanAddrs = [] { return std::vector<std::string>{"192.168.5.2"}; };
    o.downloads = false;  // the download loop has tests of its own
    o.rpc = rpc;
    if (withLan) {
      if (!rt) rt = std::make_unique<net::Runtime>(1);
      o.io = &rt->context();
    }
    d.reset();
    d = std::make_unique<Desk>(std::move(o));
    return *d;
  }

  std::string log() { return slurp(dir / kLogFile); }
  std::size_t count(const std::string& url) {
    std::size_t n = 0;
    for (const auto& u : http.urls()) n += u == url;
    return n;
  }
};

// ---- the call convention and back-offs --------------------------------------

TEST(DeskBackoff, LaddersSaturate) {
  struct Row {
    std::int64_t n;
    std::chrono::seconds reject, reauth, failure;
  };
  const Row rows[] = {
      {1, 5min, 1s, 5s},  {2, 10min, 2s, 10s},       {3, 20min, 4s, 15s}, {4, 40min, 8s, 20s},
      {5, 1h, 16s, 25s},  {7, 1h, 60s, 35s},         {12, 1h, 60s, 60s},  {13, 1h, 60s, 60s},
      {64, 1h, 60s, 60s}, {INT64_MAX, 1h, 60s, 60s}, {0, 5min, 1s, 5s},   {-3, 5min, 1s, 5s},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(loginRejectDelay(r.n), r.reject) << r.n;
    EXPECT_EQ(reauthDelay(r.n), r.reauth) << r.n;
    EXPECT_EQ(failureDelay(r.n), r.failure) << r.n;
  }
  EXPECT_EQ(compactDuration(5min), "5m0s");
  EXPECT_EQ(compactDuration(1h), "1h0m0s");
  EXPECT_EQ(compactDuration(45s), "45s");
  EXPECT_EQ(compactDuration(3725s), "1h2m5s");
}

TEST(DeskApi, ErrorsOfAnswers) {
  struct Row {
    int status;
    std::string body, msg;
  } rows[] = {
      {404, R"({"error":"本店未开通"})", "本店未开通"},
      {429, R"({"error":""})", R"({"error":""})"},
      {500, R"({"error":5})", R"({"error":5})"},
      {502, "", "HTTP 502"},
      {503, std::string(300, 'x'), std::string(200, 'x')},
      {400, std::string(250, 'x').replace(0, 6, "错误"), std::string(250, 'x').replace(0, 6, "错误").substr(0, 204)},
  };
  for (const auto& r : rows) {
    auto e = readError(r.status, r.body);
    EXPECT_EQ(e.status, r.status);
    EXPECT_EQ(e.msg, r.msg) << r.body;
  }
  EXPECT_EQ(readError(404, R"({"error":"关"})").text(), "HTTP 404：关");
}

TEST(DeskApi, RequestShapeAndDecoding) {
  RouteClient http;
  http.on(kBase + "/api/bar/x", 200, R"({"a":1})");
  auto r = callApi(http, kBase, {.method = "POST", .path = "/api/bar/x", .body = "{}", .timeout = 15s, .token = "T"});
  ASSERT_TRUE(r);
  auto req = http.sent().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.timeout, 15s);
  EXPECT_EQ(req.connectTimeout, 15s);
  EXPECT_EQ(req.proxy, platform::Proxy::None);
  EXPECT_EQ(req.maxBody, 64ull << 20);
  auto hdr = [&](const std::string& n) {
    for (const auto& h : req.headers)
      if (h.name == n) return h.value;
    return std::string("<none>");
  };
  EXPECT_EQ(hdr("User-Agent"), "Wallcaster/1.7.14");
  EXPECT_EQ(hdr("Accept"), "application/json");
  EXPECT_EQ(hdr("Authorization"), "Bearer T");
  EXPECT_EQ(hdr("Content-Type"), "application/json; charset=utf-8");

  // Without a token or a body, neither header.
  (void)callApi(http, kBase, {.path = "/api/bar/x"});
  auto plain = http.sent().at(1);
  for (const auto& h : plain.headers) EXPECT_NE(h.name, "Authorization");
  for (const auto& h : plain.headers) EXPECT_NE(h.name, "Content-Type");

  auto bad = decodeReply("<html>");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().msg.starts_with("云端返回的数据无法识别：")) << bad.error().msg;
}

TEST(DeskApi, ResolveCloudURL) {
  EXPECT_EQ(resolveCloudURL(kBase, ""), "");
  EXPECT_EQ(resolveCloudURL(kBase, "HTTPS://cdn.test/a.jpg"), "HTTPS://cdn.test/a.jpg");
  EXPECT_EQ(resolveCloudURL(kBase, "http://x/"), "http://x/");
  EXPECT_EQ(resolveCloudURL(kBase, "/media/a.jpg"), kBase + "/media/a.jpg");
  EXPECT_EQ(resolveCloudURL(kBase, "media/a.jpg"), kBase + "/media/a.jpg");
}

// ---- the main loop's pass ---------------------------------------------------------

TEST_F(DeskLoop, LoginSyncThenSteadySteps) {
  http.on(kLogin, 200, loginReply());
  http.on(kSync, 200, kConfig);
  auto& desk = make();
  EXPECT_EQ(desk.step(), 30s);
  EXPECT_TRUE(desk.isEnabled());
  ASSERT_TRUE(desk.sync());
  EXPECT_EQ(desk.sync()->configVersion, 12);
  EXPECT_EQ(slurp(dir / kLastSyncFile), kConfig);  // the raw bytes, as received
  EXPECT_EQ(desk.cafeName(), "星河网咖");

  auto login = base::parseJson(http.sent().at(0).body);
  ASSERT_TRUE(login);
  EXPECT_EQ(http.sent().at(0).body, R"({"bar_id":"counter-GUID-1","code":"CAFE-1","version":"1.7.14"})");
  // The sync carries the token of the login.
  bool bearer = false;
  auto syncReq = http.sent().at(1);
  for (const auto& h : syncReq.headers) bearer |= h.name == "Authorization" && h.value == "Bearer tok-1";
  EXPECT_TRUE(bearer);

  // No sync is due now: the next pass asks nothing (the report comes later).
  EXPECT_EQ(desk.step(), 30s);
  EXPECT_EQ(http.sent().size(), 2u);
  EXPECT_NE(log().find("云桌面已对本店开放，登录云端成功：星河网咖"), std::string::npos) << log();
  EXPECT_NE(log().find("同步配置成功，版本 12，壁纸 2 个，客户端版本 "), std::string::npos) << log();
}

TEST_F(DeskLoop, EmptyCodeAndCodeChange) {
  http.on(kLogin, 200, loginReply());
  http.on(kSync, 200, kConfig);
  code = "  ";
  auto& desk = make();
  EXPECT_EQ(desk.step(), 60s);
  EXPECT_TRUE(http.sent().empty());

  code = "CAFE-1";
  EXPECT_EQ(desk.step(), 30s);
  code = "CAFE-2";
  EXPECT_EQ(desk.step(), 30s);
  EXPECT_EQ(count(kLogin), 2u);
  auto sent = http.sent();
  EXPECT_NE(sent.at(sent.size() - 2).body.find("CAFE-2"), std::string::npos);
  EXPECT_EQ(count(kSync), 2u);  // every login asks for the configuration anew
}

TEST_F(DeskLoop, SwitchOffFor404AndAcrossRestart) {
  http.on(kLogin, 200, loginReply());
  http.on(kSync, 200, kConfig);
  withLan = true;
  auto& desk = make();
  desk.step();
  ASSERT_TRUE(desk.lanPort());

  http.on(kLogin, 404, R"({"error":"本店未开通云桌面"})");
  http.on(kSync, 401, R"({"error":"token 过期"})");
  desk.requestSync();
  EXPECT_EQ(desk.step(), 1s);  // the token is refused: log in again at once
  EXPECT_EQ(desk.step(), 1h);  // ... and the login says the desk is closed
  EXPECT_FALSE(desk.isEnabled());
  EXPECT_FALSE(desk.lanPort());
  EXPECT_FALSE(desk.sync());
  EXPECT_FALSE(std::filesystem::exists(dir / kLastSyncFile));
  EXPECT_TRUE(std::filesystem::exists(dir / kOffFile));
  EXPECT_NE(log().find("云桌面已对本店关闭（本店未开通云桌面），局域网服务已停"), std::string::npos) << log();

  clock.advance(20min);
  EXPECT_EQ(desk.step(), 40min);

  // A restart inside the hour: no cache boot, no login.
  auto before = http.sent().size();
  auto& again = make();
  again.bootFromCache();
  EXPECT_FALSE(again.isEnabled());
  EXPECT_EQ(again.step(), 40min);
  EXPECT_EQ(http.sent().size(), before);

  // Once the hour is over, a login is tried; still closed, and the desk was
  // not open: the other text.
  clock.advance(40min);
  EXPECT_EQ(again.step(), 1h);
  EXPECT_NE(log().find("云桌面未对本店开放（本店未开通云桌面），一小时后再问"), std::string::npos) << log();

  // Opened again: the login removes off.txt.
  clock.advance(1h);
  http.on(kLogin, 200, loginReply());
  http.on(kSync, 200, kConfig);
  EXPECT_EQ(again.step(), 30s);
  EXPECT_FALSE(std::filesystem::exists(dir / kOffFile));
}

TEST_F(DeskLoop, OffFileRules) {
  auto& desk = make();
  std::filesystem::create_directories(dir);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch()).count();
  struct Row {
    std::string text;
    std::optional<std::chrono::seconds> left;  // nullopt: not switched off
  } rows[] = {
      {std::to_string(now), 1h},
      {std::to_string(now - 1800), 30min},
      {std::to_string(now - 7200), std::nullopt},
      {std::to_string(now + 86400), 1h},  // a time ahead of the clock ends an hour from now
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& r : rows) {
    std::ofstream(dir / kOffFile, std::ios::binary | std::ios::trunc) << r.text;
    auto until = desk.offUntil();
    if (!r.left)
      EXPECT_LE(until, clock.wallNow()) << r.text;
    else
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(until - clock.wallNow()), *r.left) << r.text;
  }
}

TEST_F(DeskLoop, LoginRejectionsAndTransportFailures) {
  http.on(kLogin, 429, R"({"error":"太频繁"})");
  auto& desk = make();
  for (auto want : {5min, 10min, 20min, 40min, 60min, 60min}) EXPECT_EQ(desk.step(), want);
  EXPECT_NE(log().find("云桌面登录被拒（429）：太频繁，10m0s后再试"), std::string::npos) << log();
  EXPECT_NE(log().find("1h0m0s后再试"), std::string::npos);

  http.on(kLogin, RouteClient::Answer{0, "", base::ErrKind::Transport});
  for (auto want : {5s, 10s, 15s}) EXPECT_EQ(desk.step(), want);
  EXPECT_NE(log().find("云桌面登录失败（第 3 次）：scripted failure"), std::string::npos) << log();

  // A reply without a token is a failure with status 500: the generic ladder.
  http.on(kLogin, 200, R"({"cafe":{"name":"x"}})");
  EXPECT_EQ(desk.step(), 20s);
  EXPECT_NE(log().find("登录响应中没有 token"), std::string::npos);

  // A login resets both counters.
  http.on(kLogin, 200, loginReply());
  http.on(kSync, RouteClient::Answer{0, "", base::ErrKind::Timeout});
  EXPECT_EQ(desk.step(), 5s);  // the failed sync counts from 1 again
  EXPECT_NE(log().find("云端通信失败（第 1 次）：scripted failure"), std::string::npos) << log();
  http.on(kSync, 200, kConfig);
  EXPECT_EQ(desk.step(), 30s);
}

TEST_F(DeskLoop, SyncFailuresKeepTheConfiguration) {
  http.on(kLogin, 200, loginReply());
  http.on(kSync, 200, kConfig);
  auto& desk = make();
  desk.step();
  const std::string bad[] = {"not json", "[1,2]", "null", "\"x\"", std::string(5000, '[')};
  for (const auto& body : bad) {
    desk.requestSync();
    http.on(kSync, 200, body);
    EXPECT_EQ(desk.step(), 5s) << body;  // one failure each time: the counter was reset in between
    http.on(kSync, 200, kConfig);
    EXPECT_EQ(desk.step(), 30s);
  }
  EXPECT_EQ(desk.sync()->configVersion, 12);
  EXPECT_EQ(slurp(dir / kLastSyncFile), kConfig);
  EXPECT_NE(log().find("同步的配置无法识别："), std::string::npos) << log();

  // 401 and 403 on a sync drop the token: 1 s, 2 s, then a login.
  desk.requestSync();
  http.on(kSync, 403, R"({"error":"禁止"})");
  EXPECT_EQ(desk.step(), 1s);
  EXPECT_FALSE(desk.hasToken());
  EXPECT_EQ(desk.step(), 2s);
  EXPECT_NE(log().find("云端认证失败（403）：禁止"), std::string::npos) << log();
}

TEST_F(DeskLoop, SyncAskedForDuringASyncIsNotLost) {
  http.on(kLogin, 200, loginReply());
  http.on(kSync, 200, kConfig);
  auto& desk = make();
  desk.step();
  int asked = 0;
  http.onSend([&](const platform::HttpRequest& r) {
    if (r.url == kSync && asked++ == 0) desk.requestSync();  // the console asks while the fetch runs
  });
  desk.requestSync();
  EXPECT_TRUE(desk.takeSyncNow());
  EXPECT_FALSE(desk.takeSyncNow());  // one pending wake-up at most
  desk.step();
  EXPECT_EQ(count(kSync), 2u);
  EXPECT_TRUE(desk.takeSyncNow());
  desk.step();
  EXPECT_EQ(count(kSync), 3u);  // the request that came in meanwhile got its sync
  desk.step();
  EXPECT_EQ(count(kSync), 3u);
}

TEST_F(DeskLoop, CacheBoot) {
  withLan = true;
  std::filesystem::create_directories(dir);
  {
    auto& desk = make();
    desk.bootFromCache();  // nothing cached: nothing happens
    EXPECT_FALSE(desk.isEnabled());
  }
  std::ofstream(dir / kLastSyncFile, std::ios::binary) << "{broken";
  {
    auto& desk = make();
    desk.bootFromCache();
    EXPECT_FALSE(desk.isEnabled());
    EXPECT_NE(log().find("缓存配置读不出来："), std::string::npos);
  }
  std::ofstream(dir / kLastSyncFile, std::ios::binary | std::ios::trunc) << kConfig;
  auto& desk = make();
  desk.bootFromCache();
  EXPECT_TRUE(desk.isEnabled());
  EXPECT_TRUE(desk.lanPort());  // the PCs are served before any login
  EXPECT_NE(log().find("已加载缓存配置，版本 12"), std::string::npos);
  EXPECT_NE(log().find("云桌面局域网服务已开"), std::string::npos);

  // Without a cafe code the service keeps serving the cache.
  code.clear();
  EXPECT_EQ(desk.step(), 60s);
  EXPECT_TRUE(desk.lanPort());
  // A cache does not count as fetched: the first login syncs.
  code = "CAFE-1";
  http.on(kLogin, 200, loginReply());
  http.on(kSync, 200, kConfig);
  desk.step();
  EXPECT_EQ(count(kSync), 1u);
}

TEST_F(DeskLoop, BarIdentity) {
  EXPECT_EQ(make().barID(), "counter-GUID-1");
  guid = std::nullopt;
  std::string made = make().barID();
  EXPECT_EQ(made.size(), 8u + 32u);
  EXPECT_TRUE(made.starts_with("counter-"));
  EXPECT_EQ(slurp(dir / kBarIdFile), made);
  EXPECT_EQ(make().barID(), made);  // kept across restarts
  guid = "  ";
  EXPECT_EQ(make().barID(), made);  // a blank GUID is no GUID
  std::ofstream(dir / kBarIdFile, std::ios::trunc) << "  \n";
  EXPECT_NE(make().barID(), made);  // a blank file is replaced
}

TEST_F(DeskLoop, LogRotatesPastItsCap) {
  auto& desk = make();
  std::string line(1000, 'x');
  for (int i = 0; i < 530; ++i) desk.logf("{}", line);
  EXPECT_TRUE(std::filesystem::exists(dir / "desk.log.1"));
  EXPECT_GT(std::filesystem::file_size(dir / "desk.log.1"), kLogCap);
  EXPECT_LT(std::filesystem::file_size(dir / kLogFile), kLogCap);
  auto text = log();
  // "2026-01-31 08:05:09 text\r\n"
  ASSERT_GT(text.size(), 21u);
  EXPECT_EQ(text[4], '-');
  EXPECT_EQ(text[13], ':');
  EXPECT_EQ(text[19], ' ');
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

// ---- the LAN routes ----------------------------------------------------------------

struct DeskLan : DeskLoop {
  net::Router router;

  void SetUp() override {
    http.on(kLogin, 200, loginReply());
    http.on(kSync, 200, kConfig);
    make().step();
    router = d->router();
  }

  net::ServerResponse call(std::string method, std::string path, std::string query = "", std::string body = "",
                           std::string peer = "192.168.5.30") {
    net::ServerRequest req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.target = req.path + (query.empty() ? "" : "?" + query);
    req.query = std::move(query);
    req.body = std::move(body);
    req.peer = peer;
    req.peerLoopback = peer == "127.0.0.1" || peer == "::1";
    req.headers.push_back({"Host", "192.168.5.2:18900"});
    net::ServerResponse resp;
    router.dispatch(req, resp);
    return resp;
  }
  base::json json(const net::ServerResponse& r) { return base::parseJson(r.bodyView()).value_or(base::json()); }
};

TEST_F(DeskLan, RemoteViewCallsThePcsAgentWhileItIsOnline) {
  call("POST", "/lan/heartbeat", "", R"({"mac":"00-1a-2b-3c-4d-5e","name":"电竞01","ip":"10.9.9.9","p2p_port":18902})",
       "127.0.0.1");
  call("POST", "/lan/heartbeat", "", R"({"mac":"AA-00-00-00-00-01","p2p_port":0})");
  call("POST", "/lan/heartbeat", "", R"({"mac":"AA-00-00-00-00-02","ip":"pc-2.lan","p2p_port":18902})", "127.0.0.1");
  const std::string url = "http://10.9.9.9:18902/agent/";
  http.on(url + "apps", 200, R"({"apps":[{"n":12345678901234567890,"v":1.10}]})");

  auto got = d->callAgent("001A2B3C4D5E", "apps", "");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(marshalExact(*got), R"({"apps":[{"n":12345678901234567890,"v":1.10}]})");
  const auto req = http.sent().back();
  EXPECT_EQ(req.url, url + "apps");
  EXPECT_EQ(req.timeout, 15s);
  EXPECT_EQ(req.connectTimeout, 10s);
  EXPECT_EQ(req.proxy, platform::Proxy::None);
  EXPECT_FALSE(req.keepAlive);
  EXPECT_EQ(req.maxBody, kMaxAgentAnswer);
  std::map<std::string, std::string> headers;
  for (const auto& h : req.headers) headers[h.name] = h.value;
  EXPECT_EQ(headers, (std::map<std::string, std::string>{{"Accept", "application/json"}, {"User-Agent", "Wallcaster/1.7.14"}}));
  EXPECT_NE(log().find("远程浏览：电竞01（10.9.9.9）apps "), std::string::npos) << log();

  // What the transport says, as the console shows it.
  struct Row {
    base::ErrKind fail;
    std::string want;
  } rows[] = {{base::ErrKind::Timeout, "机器没有响应（超时）"},
              {base::ErrKind::Refused, "无法连接到该机器（可能已关机或被防火墙拦截）"},
              {base::ErrKind::Transport, "无法连接到该机器（可能已关机或被防火墙拦截）"},
              {base::ErrKind::TooLarge, "客户端返回的数据无法识别"}};
  for (const auto& r : rows) {
    http.on(url + "log", RouteClient::Answer{200, "{}", r.fail});
    EXPECT_EQ(d->callAgent("001A2B3C4D5E", "log", "").error(), r.want);
  }
  EXPECT_EQ(http.sent().back().timeout, 45s);
  http.on(url + "net", 200, "<html>");
  EXPECT_EQ(d->callAgent("001A2B3C4D5E", "net", "").error(), "客户端返回的数据无法识别");
  EXPECT_EQ(http.sent().back().timeout, 25s);

  const std::size_t asked = http.sent().size();
  EXPECT_EQ(d->callAgent("001A2B3C4D5E", "exec", "").error(), "不支持的请求：exec");
  EXPECT_EQ(d->callAgent("FF-FF-FF-FF-FF-FF", "apps", "").error(), "机器已离线");
  EXPECT_EQ(d->callAgent("AA0000000001", "apps", "").error(), "该机器的客户端局域网服务未启动（端口被占用？）");
  EXPECT_EQ(d->callAgent("AA0000000002", "apps", "").error(), "无法连接到该机器（可能已关机或被防火墙拦截）");
  clock.advance(90s);
  EXPECT_TRUE(d->callAgent("001A2B3C4D5E", "apps", ""));
  clock.advance(1s);
  EXPECT_EQ(d->callAgent("001A2B3C4D5E", "apps", "").error(), "机器已离线");
  EXPECT_EQ(http.sent().size(), asked + 1) << "only the call while the PC was online";
}

TEST_F(DeskLan, ConfigPerGroup) {
  auto r = call("GET", "/lan/config", "mac=00:1a:2b:3c:4d:5e&name=PC-A");
  ASSERT_EQ(r.status, 200);
  auto j = json(r);
  EXPECT_EQ(j["config_version"], 12);
  EXPECT_EQ(j["cafe_name"], "星河网咖");
  EXPECT_EQ(j["machine_name"], "电竞01");  // the cloud's name wins over the PC's
  EXPECT_EQ(j["expired"], true);
  EXPECT_EQ(j["settings"]["volume"], 55);
  EXPECT_EQ(j["settings"]["game_tuning"]["tier"], "high");
  EXPECT_EQ(j["playlist"]["mode"], "sequence");  // scheme 20 names no mode
  ASSERT_EQ(j["playlist"]["items"].size(), 1u);
  EXPECT_EQ(j["playlist"]["items"][0]["type"], "url");

  auto other = json(call("GET", "/lan/config", "mac=AA-BB-CC-DD-EE-01&name=PC-B"));
  EXPECT_EQ(other["machine_name"], "PC-B");
  EXPECT_EQ(other["settings"]["game_tuning"]["tier"], "auto");
  EXPECT_EQ(other["playlist"]["mode"], "random");
  EXPECT_EQ(other["playlist"]["interval_sec"], 60);
  ASSERT_EQ(other["playlist"]["items"].size(), 2u);
  EXPECT_EQ(other["playlist"]["items"][0]["url"],
            "http://192.168.5.2:18900/lan/files/" + std::string(64, 'a') + ".png");

  EXPECT_EQ(call("POST", "/lan/config").status, 404);
  // Before any configuration: 503.
  code.clear();
  make();
  router = d->router();
  auto none = call("GET", "/lan/config", "mac=x");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.bodyView(), R"({"error":"吧台尚未获取到云端配置"})");
}

TEST_F(DeskLan, HeartbeatFields) {
  std::string upper(64, 'A');
  auto r = call("POST", "/lan/heartbeat", "",
                R"({"mac":"00-1a-2b-3c-4d-5e","name":"电竞01","ip":"192.168.1.20","client_version":"2.3.0",
                    "wallpaper_id":100,"p2p_port":18902,"have":["ABC",")" +
                    upper + R"(",7],"tuning":{"x":1}})",
                "127.0.0.1");
  ASSERT_EQ(r.status, 200) << r.bodyView();
  EXPECT_EQ(r.bodyView(), R"({"config_version":12,"client_version":"","commands":[],"weather":null,"sec_ack":0})");
  auto m = d->machine("001A2B3C4D5E");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->remoteIp, "192.168.1.20");  // through a loopback relay, the reported address counts
  ASSERT_EQ(m->have.size(), 1u);
  EXPECT_TRUE(m->holds(std::string(64, 'a')));
  EXPECT_EQ(hexOf(m->have[0]), std::string(64, 'a'));
  EXPECT_EQ(m->tuningVer, 1);
  EXPECT_EQ(m->p2pPort, 18902);

  // A second beat without tuning or have keeps both; from the LAN the
  // sender's address counts.
  call("POST", "/lan/heartbeat", "", R"({"mac":"001A2B3C4D5E","ip":"10.9.9.9"})");
  m = d->machine("00-1A-2B-3C-4D-5E");
  EXPECT_EQ(m->tuningVer, 1);
  EXPECT_EQ(m->have.size(), 1u);
  EXPECT_EQ(m->remoteIp, "192.168.5.30");
  EXPECT_EQ(m->reportedIp, "10.9.9.9");
  auto lines = log();
  auto first = lines.find("客户端上线：电竞01 00-1A-2B-3C-4D-5E 192.168.1.20 v2.3.0");
  EXPECT_NE(first, std::string::npos) << lines;
  EXPECT_EQ(lines.find("客户端上线", first + 1), std::string::npos);  // once per PC

  struct Bad {
    std::string body, error;
  } bad[] = {
      {"not json", "请求格式错误"},
      {R"({"mac":"  "})", "缺少 mac"},
      {R"({"mac":5})", "缺少 mac"},
      {"[1]", "缺少 mac"},
      {R"({"mac":")" + std::string(100, 'a') + R"("})", "请求格式错误"},
      {std::string(200000, '[') + std::string(200000, ']'), "请求格式错误"},
      {R"({"mac":"M9","tuning":)" + std::string(100000, '[') + std::string(100000, ']') + "}", "请求格式错误"},
  };
  for (const auto& b : bad) {
    auto resp = call("POST", "/lan/heartbeat", "", b.body);
    EXPECT_EQ(resp.status, 400) << b.body.substr(0, 80);
    EXPECT_EQ(json(resp)["error"], b.error) << b.body.substr(0, 80);
  }

  // A name in another encoding does not cost the PC its place; the tuning
  // report is kept byte for byte.
  auto gbk = call("POST", "/lan/heartbeat", "",
                  "{\"mac\":\"M2\",\"name\":\"\xc9\xcf\xcd\xf8\",\"tuning\": {\"zeta\":1.50,\"alpha\":[1E2]} }");
  ASSERT_EQ(gbk.status, 200);
  EXPECT_EQ(d->machine("M2")->tuning, R"({"zeta":1.50,"alpha":[1E2]})");
}

TEST_F(DeskLan, HeartbeatBounds) {
  // Huge have lists and tuning reports are cut, text fields capped.
  std::string have = "[";
  for (int i = 0; i < 10000; ++i) have += (i ? ",\"" : "\"") + fmt::format("{:064x}", i) + "\"";
  have += "]";
  std::string big = R"({"mac":"M1","name":")" + std::string(5000, 'n') + R"(","have":)" + have + R"(,"tuning":{"t":")" +
                    std::string(70000, 't') + R"("}})";
  ASSERT_EQ(call("POST", "/lan/heartbeat", "", big).status, 200);
  auto m = d->machine("M1");
  EXPECT_EQ(m->have.size(), kMaxHave);
  EXPECT_EQ(m->name.size(), kMaxField);
  EXPECT_EQ(m->tuningVer, 0);

  // The table holds at most kMaxMachines PCs; silent ones make room.
  for (std::size_t i = 1; i < kMaxMachines; ++i)
    ASSERT_EQ(call("POST", "/lan/heartbeat", "", fmt::format(R"({{"mac":"PC{}"}})", i)).status, 200);
  EXPECT_EQ(d->machineCount(), kMaxMachines);
  auto full = call("POST", "/lan/heartbeat", "", R"({"mac":"ONE-MORE"})");
  EXPECT_EQ(full.status, 400);
  clock.advance(11min);
  call("POST", "/lan/heartbeat", "", R"({"mac":"PC1"})");  // one fresh PC
  EXPECT_EQ(call("POST", "/lan/heartbeat", "", R"({"mac":"ONE-MORE"})").status, 200);
  EXPECT_EQ(d->machineCount(), 2u);
  d->pruneMachines();
  EXPECT_EQ(d->machineCount(), 2u);
  clock.advance(11min);
  d->pruneMachines();
  EXPECT_EQ(d->machineCount(), 0u);
}

TEST_F(DeskLan, TableWideBudgets) {
  // PCs invented by one host cannot make the table hold every bound times
  // the number of PCs: past the budget a PC's have list stays as it was.
  std::string have = "[";
  for (std::size_t i = 0; i < kMaxHave; ++i) have += (i ? ",\"" : "\"") + fmt::format("{:064x}", i) + "\"";
  have += "]";
  const std::size_t fit = kMaxHaveTotal / kMaxHave;
  for (std::size_t i = 0; i <= fit; ++i)
    ASSERT_EQ(call("POST", "/lan/heartbeat", "", fmt::format(R"({{"mac":"H{}","have":{}}})", i, have)).status, 200);
  EXPECT_EQ(d->machine("H0")->have.size(), kMaxHave);
  EXPECT_EQ(d->machine(fmt::format("H{}", fit - 1))->have.size(), kMaxHave);
  EXPECT_TRUE(d->machine(fmt::format("H{}", fit))->have.empty());
  // Room comes back when a PC's list shrinks.
  call("POST", "/lan/heartbeat", "", R"({"mac":"H0","have":[]})");
  call("POST", "/lan/heartbeat", "", fmt::format(R"({{"mac":"H{}","have":{}}})", fit, have));
  EXPECT_EQ(d->machine(fmt::format("H{}", fit))->have.size(), kMaxHave);
}

TEST_F(DeskLoop, AFaultInARequestIsAnswered500AndLogged) {
  http.on(kLogin, 200, loginReply());
  http.on(kSync, 200, kConfig);
  auto& desk = make();
  desk.step();
  Options o;
  o.dir = dir;
  o.clock = &clock;
  o.lanAddrs = []() -> std::vector<std::string> { throw std::runtime_error("no interfaces\nforged line"); };
  Desk faulty(std::move(o));
  faulty.applySync(*parseSync(kConfig), kConfig, false);
  net::ServerRequest req;
  req.method = "GET";
  req.path = "/lan/config";  // no Host: the LAN address is asked for
  net::ServerResponse resp;
  faulty.router().dispatch(req, resp);
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.bodyView(), R"({"error":"服务器内部错误"})");
  EXPECT_NE(log().find("云桌面局域网请求出错已拦下（GET /lan/config）：no interfaces\\nforged line"), std::string::npos)
      << log();
}

TEST_F(DeskLan, CommandsReachTheirPcOnce) {
  call("POST", "/lan/heartbeat", "", R"({"mac":"001a2b3c4d5e"})");
  ASSERT_TRUE(d->enqueue("00:1A:2B:3C:4D:5E", {1, "set_wallpaper", R"({"wallpaper_id":100,"z":true})"}));
  ASSERT_TRUE(d->enqueue("001a2b3c4d5e", {2, "notify", "[1,2]"}));
  ASSERT_TRUE(d->enqueue("001a2b3c4d5e", {3, "set_wallpaper", R"({"wallpaper_id":100,"item":{"keep":1}})"}));
  EXPECT_FALSE(d->enqueue("ff", {4, "x", "{}"}));  // no such PC

  auto j = json(call("POST", "/lan/heartbeat", "", R"({"mac":"001a2b3c4d5e"})"));
  ASSERT_EQ(j["commands"].size(), 3u);
  auto first = base::dumpJson(j["commands"][0]["payload"]);
  EXPECT_EQ(j["commands"][0]["id"], 1);
  EXPECT_EQ(j["commands"][0]["payload"]["z"], true);
  EXPECT_EQ(j["commands"][0]["payload"]["item"]["url"],
            "http://192.168.5.2:18900/lan/files/" + std::string(64, 'a') + ".png");
  EXPECT_EQ(j["commands"][1]["payload"], base::json::object());  // not an object: {}
  EXPECT_EQ(j["commands"][2]["payload"]["item"]["keep"], 1);     // an item of its own is kept

  j = json(call("POST", "/lan/heartbeat", "", R"({"mac":"001a2b3c4d5e"})"));
  EXPECT_TRUE(j["commands"].empty());
  // The order of the payload's members is kept, item last.
  d->enqueue("001a2b3c4d5e", {5, "set_wallpaper", R"({"z":1,"wallpaper_id":100,"a":2})"});
  auto text = std::string(call("POST", "/lan/heartbeat", "", R"({"mac":"001a2b3c4d5e"})").bodyView());
  EXPECT_NE(text.find(R"("payload":{"z":1,"wallpaper_id":100,"a":2,"item":{"id":100,)"), std::string::npos) << text;
}

TEST_F(DeskLan, StatusSyncNowAndUnknownRoutes) {
  for (auto method : {"GET", "POST"}) {
    for (auto path : {"/", "/lan/status"}) {
      auto r = call(method, path);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.bodyView(), R"({"app":"Kelvo桌面 吧台端","version":"1.7.14","cafe":"星河网咖","config_version":12})");
    }
  }
  auto no = call("POST", "/lan/sync-now", "", "", "192.168.5.30");
  EXPECT_EQ(no.status, 403);
  EXPECT_EQ(no.bodyView(), R"({"error":"仅限本机"})");
  EXPECT_FALSE(d->takeSyncNow());
  for (auto peer : {"127.0.0.1", "::1"}) {
    auto ok = call("POST", "/lan/sync-now", "", "", peer);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.bodyView(), R"({"ok":true})");
    EXPECT_TRUE(d->takeSyncNow());
  }
  for (auto path : {"/nothing", "/lan/file", "/lan/statusx"}) {
    auto r = call("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.bodyView(), R"({"error":"未找到"})");
  }
}

// ---- discovery and addresses ------------------------------------------------------

TEST_F(DeskLan, DiscoveryReply) {
  const std::string want = R"(WALLCASTER_BAR {"port":18900,"cafe":"星河网咖","host":false,"mac":null})";
  struct Row {
    std::string datagram;
    bool answered;
  } rows[] = {
      {"WALLCASTER_DISCOVER", true},
      {"WALLCASTER_DISCOVER\r\n", true},
      {std::string("\0\0 WALLCASTER_DISCOVER \0", 24), true},
      {"wallcaster_discover", false},
      {"WALLCASTER_DISCOVERY", false},
      {"", false},
      {std::string(1024, 'W'), false},
  };
  for (const auto& r : rows) {
    auto got = d->discoveryReply(r.datagram);
    EXPECT_EQ(got.has_value(), r.answered) << r.datagram;
    if (got) EXPECT_EQ(*got, want);
  }
}

TEST_F(DeskLoop, LanPortsOpenCloseAndRetry) {
  http.on(kLogin, 200, loginReply());
  http.on(kSync, 200, kConfig);
  withLan = true;
  // A port someone else holds: said, and tried again no sooner than the
  // retry spacing.
  asio::io_context io;
  asio::ip::tcp::acceptor holder(io, {asio::ip::make_address("127.0.0.1"), 0});
  httpPort = holder.local_endpoint().port();
  auto& desk = make();
  desk.step();
  EXPECT_FALSE(desk.lanPort());
  EXPECT_NE(log().find(fmt::format("云桌面局域网端口 {} 开不起来（是否还开着 Tabulon？）：", httpPort)),
            std::string::npos)
      << log();
  EXPECT_NE(log().find("，5m0s后再试"), std::string::npos);
  holder.close();
  clock.advance(4min);
  desk.step();
  EXPECT_FALSE(desk.lanPort());
  clock.advance(1min);
  desk.step();
  ASSERT_TRUE(desk.lanPort());

  // Discovery over a real socket.
  asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  asio::ip::udp::endpoint bar(asio::ip::make_address("127.0.0.1"), *desk.discoveryPort());
  sock.send_to(asio::buffer(std::string("WALLCASTER_DISCOVER\r\n")), bar);
  char buf[2048];
  asio::ip::udp::endpoint from;
  std::size_t n = 0;
  sock.non_blocking(true);
  for (int i = 0; i < 500 && n == 0; ++i) {
    boost::system::error_code rec;
    n = sock.receive_from(asio::buffer(buf), from, 0, rec);
    if (rec) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(std::string(buf, n), R"(WALLCASTER_BAR {"port":18900,"cafe":"星河网咖","host":false,"mac":null})");

  // Stopped: both ports closed.
  auto port = *desk.lanPort();
  desk.stopLAN();
  EXPECT_FALSE(desk.lanPort());
  asio::ip::tcp::socket c(io);
  boost::system::error_code ec;
  c.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec) << "connected to a closed service";
}

TEST(DeskAddress, BaseUrlPeerAndHost) {
  int asked = 0;
  auto lan = [&] {
    ++asked;
    return std::vector<std::string>{"192.168.5.2"};
  };
  auto none = [] { return std::vector<std::string>{}; };
  EXPECT_EQ(baseURLFor("10.0.0.1:18900", lan), "http://10.0.0.1:18900");
  EXPECT_EQ(baseURLFor("bar.local", lan), "http://bar.local:18900");
  EXPECT_EQ(baseURLFor("[fe80::1]:18900", lan), "http://[fe80::1]:18900");
  EXPECT_EQ(baseURLFor("", lan), "http://192.168.5.2:18900");
  EXPECT_EQ(baseURLFor("0.0.0.0:18900", lan), "http://192.168.5.2:18900");
  EXPECT_EQ(baseURLFor("", none), "http://127.0.0.1:18900");
  EXPECT_EQ(asked, 2);  // only where the Host names no address

  struct Row {
    std::string remote, reported, want;
  } rows[] = {
      {"192.168.1.5", "10.0.0.5", "192.168.1.5"}, {"127.0.0.1", "10.0.0.5", "10.0.0.5"},
      {"198.18.0.7", "10.0.0.5", "10.0.0.5"},     {"198.19.255.1", "", "198.19.255.1"},
      {"198.20.0.1", "10.0.0.5", "198.20.0.1"},   {"::1", "10.0.0.5", "10.0.0.5"},
      {"not-an-ip", "10.0.0.5", "10.0.0.5"},      {"fe80::2", "", "fe80::2"},
  };
  for (const auto& r : rows) {
    Machine m;
    m.remoteIp = r.remote;
    m.reportedIp = r.reported;
    EXPECT_EQ(peerAddress(m), r.want) << r.remote;
  }
  EXPECT_EQ(hostForURL("fe80::2"), "[fe80::2]");
  EXPECT_EQ(hostForURL("::ffff:10.0.0.1"), "::ffff:10.0.0.1");
  EXPECT_EQ(hostForURL("10.0.0.1"), "10.0.0.1");
}

}  // namespace
}  // namespace desk

// ---- the report and its commands ---------------------------------------------------

namespace desk {
namespace {

std::string hb(const std::string& mac, const std::string& extra = "") {
  return R"({"mac":")" + mac + "\"" + extra + "}";
}

TEST_F(DeskLan, ReportBodyOnlineMachinesAndTuningMarks) {
  std::string sha(64, 'a');
  ASSERT_EQ(call("POST", "/lan/heartbeat", "",
       hb("aa-bb-cc-dd-ee-02", R"(,"name":"B","ip":"10.0.0.2","p2p_port":7000,"have":[")" + sha +
                                   R"("],"tuning":{"z":1,"a":2.50})"))
                .status,
            200);
  clock.advance(31s);
  call("POST", "/lan/heartbeat", "", hb("00-1a-2b-3c-4d-5e", R"(,"name":"电竞01","wallpaper_id":100)"));
  call("POST", "/lan/heartbeat", "", hb("aa-bb-cc-dd-ee-01"), "192.168.5.41");
  clock.advance(60s);  // B was heard 91 s ago: offline, not reported
  call("POST", "/lan/heartbeat", "", hb("cc-00-00-00-00-09"));

  http.on(kReport, 200, R"({"config_version":12,"commands":[],"weather":null})");
  auto r = d->cloudReport();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  auto sent = http.sent().back();
  auto body = base::parseJson(sent.body).value();
  ASSERT_EQ(body["machines"].size(), 3u) << sent.body;
  // Sorted by MAC, B left out.
  EXPECT_EQ(body["machines"][0]["mac"], "00-1A-2B-3C-4D-5E");
  EXPECT_EQ(body["machines"][1]["mac"], "AA-BB-CC-DD-EE-01");
  EXPECT_EQ(body["machines"][2]["mac"], "CC-00-00-00-00-09");
  EXPECT_EQ(body["machines"][1]["ip"], "192.168.5.41");  // no reported ip: where it came from
  EXPECT_EQ(body["version"], "1.7.14");
  // Group 2's scheme plays only a URL item: nothing to hold. The default group
  // needs wallpaper 100.
  EXPECT_EQ(body["machines"][0]["p2p"], base::json::parse(R"({"on":false,"have":0,"need":0})"));
  EXPECT_EQ(body["machines"][1]["p2p"], base::json::parse(R"({"on":false,"have":0,"need":1})"));
  EXPECT_FALSE(body["machines"][0].contains("tuning"));

  // B comes back: its tuning is sent as it came (numbers untouched), once.
  call("POST", "/lan/heartbeat", "", hb("aa-bb-cc-dd-ee-02", R"(,"p2p_port":7000,"have":[")" + sha + R"("])"));
  ASSERT_TRUE(d->cloudReport());
  std::string text = http.sent().back().body;
  EXPECT_NE(text.find(R"("screen":"","tuning":{"z":1,"a":2.50},"p2p":{"on":true,"have":1,"need":1}})"),
            std::string::npos)
      << text;
  ASSERT_TRUE(d->cloudReport());
  EXPECT_EQ(http.sent().back().body.find("tuning"), std::string::npos);

  // A failed report marks nothing: the next new tuning goes out until one succeeds.
  call("POST", "/lan/heartbeat", "", hb("aa-bb-cc-dd-ee-02", R"(,"tuning":[1])"));
  http.on(kReport, 500, R"({"error":"维护中"})");
  auto failed = d->cloudReport();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "HTTP 500：维护中");
  http.on(kReport, 200, "{}");
  ASSERT_TRUE(d->cloudReport());
  EXPECT_NE(http.sent().back().body.find(R"("tuning":[1])"), std::string::npos);
}

TEST_F(DeskLan, ReportReplyVersionWeatherAndSteps) {
  // Reports are due only while the LAN service runs.
  withLan = true;
  make().step();
  router = d->router();
  ASSERT_TRUE(d->lanPort());
  call("POST", "/lan/heartbeat", "", hb("001a2b3c4d5e"));
  // Equal version: nothing to do; weather kept; a null one later keeps it.
  http.on(kReport, 200, R"({"config_version":12,"weather":{"t":21,"w":"晴"}})");
  ASSERT_EQ(d->cloudReport().value_or(true), false);
  http.on(kReport, 200, R"({"config_version":12,"weather":null})");
  ASSERT_EQ(d->cloudReport().value_or(true), false);
  auto j = json(call("POST", "/lan/heartbeat", "", hb("001a2b3c4d5e")));
  EXPECT_EQ(j["weather"]["w"], "晴");

  // A newer version: the report says so and the very next step syncs.
  http.on(kReport, 200, R"({"config_version":13})");
  clock.advance(30s);
  EXPECT_EQ(d->step(), 0ms);
  EXPECT_NE(log().find("云端配置版本变化 12 → 13，重新同步"), std::string::npos) << log();
  auto before = count(kSync);
  d->step();
  EXPECT_EQ(count(kSync), before + 1);

  // Steps report at most every 29 s, and a 401 drops the token.
  auto reports = count(kReport);
  clock.advance(10s);
  d->step();
  EXPECT_EQ(count(kReport), reports);
  clock.advance(20s);
  http.on(kReport, 401, R"({"error":"token expired"})");
  EXPECT_EQ(d->step(), 1000ms);
  EXPECT_FALSE(d->hasToken());
  EXPECT_NE(log().find("云端认证失败（401）：token expired"), std::string::npos);
  // Not JSON: a communication failure.
  http.on(kReport, 200, "<html>");
  clock.advance(30s);
  d->step();  // logs in again and syncs
  clock.advance(30s);
  EXPECT_EQ(d->step(), 5000ms);
}

TEST_F(DeskLan, CommandsReachTheAddressedOnlinePcs) {
  // 00-1A-… is in group 2; the others are in the default group 1.
  for (auto mac : {"00-1a-2b-3c-4d-5e", "aa-bb-cc-dd-ee-01", "aa-bb-cc-dd-ee-02"})
    call("POST", "/lan/heartbeat", "", hb(mac));
  clock.advance(60s);
  call("POST", "/lan/heartbeat", "", hb("aa-bb-cc-dd-ee-01"));
  call("POST", "/lan/heartbeat", "", hb("00-1a-2b-3c-4d-5e"));
  clock.advance(31s);  // ee-02 is now 91 s old
  http.on(kReport, 200, R"({"config_version":12,"commands":[
      {"id":1,"type":"notify","target":null,"payload":{"text":"开门"}},
      {"id":2,"type":"notify","target":{"group_id":2},"payload":"not an object"},
      {"id":3,"type":"notify","target":{"macs":["aa:bb:cc:dd:ee:01","aa:bb:cc:dd:ee:02"]},"payload":{}},
      {"id":4,"type":"notify","target":{"all":false,"group_id":null,"macs":[]},"payload":{}},
      {"id":5,"type":"set_wallpaper","target":{"all":true},"payload":{"wallpaper_id":100}}]})");
  ASSERT_TRUE(d->cloudReport());
  auto ids = [&](const std::string& mac) {
    std::vector<std::int64_t> out;
    auto j = json(call("POST", "/lan/heartbeat", "", hb(mac)));
    for (const auto& c : j["commands"]) out.push_back(c["id"].get<std::int64_t>());
    return std::pair(out, j);
  };
  auto [g2, j2] = ids("001a2b3c4d5e");
  EXPECT_EQ(g2, (std::vector<std::int64_t>{1, 2, 5}));
  EXPECT_EQ(j2["commands"][1]["payload"], base::json::object());
  EXPECT_EQ(j2["commands"][2]["payload"]["item"]["id"], 100);
  EXPECT_EQ(ids("aa-bb-cc-dd-ee-01").first, (std::vector<std::int64_t>{1, 3, 5}));
  EXPECT_TRUE(ids("aa-bb-cc-dd-ee-02").first.empty());  // offline when they came
  EXPECT_TRUE(ids("001a2b3c4d5e").first.empty());       // delivered once
  EXPECT_NE(log().find("收到指令 #3 notify，转发给 1 台在线客户端"), std::string::npos) << log();
  EXPECT_NE(log().find("收到指令 #4 notify，转发给 0 台在线客户端"), std::string::npos);
}

TEST_F(DeskLan, PeersRotateOverHoldersAndNeverTheAsker) {
  std::string sha(64, 'b');
  std::string have = R"(,"p2p_port":7000,"have":[")" + sha + "\"]";
  // Seven holders, heard from their own addresses, in scrambled order.
  for (int i : {4, 1, 7, 2, 6, 3, 5})
    call("POST", "/lan/heartbeat", "", hb(fmt::format("00-00-00-00-00-0{}", i), have), fmt::format("10.0.0.{}", i));
  call("POST", "/lan/heartbeat", "", hb("00-00-00-00-00-08", R"(,"p2p_port":0,"have":[")" + sha + "\"]"));
  call("POST", "/lan/heartbeat", "", hb("00-00-00-00-00-09", R"(,"p2p_port":7000)"));
  auto hosts = [&](const std::string& asker) {
    auto j = json(call("GET", "/lan/peers", "sha256=" + base::toUpperAscii(sha) + "&mac=" + asker));
    std::string out;
    for (const auto& u : j["peers"]) {
      std::string s = u.get<std::string>();
      EXPECT_TRUE(s.ends_with(":7000/p2p/files/" + sha)) << s;
      out += s.substr(std::string("http://10.0.0.").size(), 1);
    }
    return out;
  };
  EXPECT_EQ(hosts("ff"), "12345");
  EXPECT_EQ(hosts("ff"), "23456");
  EXPECT_EQ(hosts("ff"), "34567");
  EXPECT_EQ(hosts("ff"), "45671");
  EXPECT_EQ(hosts("00:00:00:00:00:05").find('5'), std::string::npos);
  // Silent for over a minute: no longer offered.
  clock.advance(61s);
  call("POST", "/lan/heartbeat", "", hb("00-00-00-00-00-03", have), "10.0.0.3");
  EXPECT_EQ(hosts("ff"), "3");
  EXPECT_EQ(call("GET", "/lan/peers", "sha256=abc").status, 400);
  EXPECT_EQ(call("GET", "/lan/peers", "sha256=abc").bodyView(), R"({"error":"sha256 无效"})");
  EXPECT_EQ(json(call("GET", "/lan/peers", "sha256=" + std::string(64, 'c')))["peers"], base::json::array());
}

TEST(DeskNames, BadVersionAndSafeJoin) {
  struct {
    std::string v;
    bool bad;
  } versions[] = {{"2.3.1", false}, {"2.3.1-beta+7", false}, {"", true},      {"1..2", true},
                  {"a/b", true},    {"a\\b", true},          {"c:", true},    {"v<1>", true},
                  {"v|1", true},    {"v?", true},            {"v*", true},    {"v\"", true},
                  {"a\tb", true},   {std::string("a\0b", 3), true}};
  for (const auto& r : versions) EXPECT_EQ(badVersion(r.v), r.bad) << r.v;

  testenv::TempDir tmp;
  auto root = tmp.path() / "rel";
  struct {
    std::string rel;
    std::string want;  // relative to root, "" = refused
  } joins[] = {
      {"app/main.exe", "app/main.exe"}, {"/app\\lib.dll", "app/lib.dll"}, {"./a//b", "a/b"},
      {"", ""},                         {"/", ""},                        {"../x", ""},
      {"a/../../x", ""},                {"a\\..\\x", ""},                 {"c:/windows", ""},
      {"c:x", ""},                      {"a/CON", ""},                    {"nul.txt", ""},
      {"a/b.", ""},                     {"a/b ", ""},                     {std::string("a\0b", 3), ""},
  };
  for (const auto& r : joins) {
    auto got = safeJoin(root, r.rel);
    if (r.want.empty())
      EXPECT_TRUE(got.empty()) << r.rel << " -> " << got;
    else
      EXPECT_EQ(got, std::filesystem::absolute(root) / std::filesystem::path(r.want).make_preferred()) << r.rel;
  }
}

}  // namespace
}  // namespace desk
