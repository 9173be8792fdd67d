// The Home Assistant REST client against a scripted HTTP client: probing,
// tokens and their refresh, onboarding, the login flow, requests and the
// name rules.
#include "ha/rest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "support/route_client.h"

namespace ha {
namespace {

using namespace std::chrono_literals;
using unittest::RouteClient;

const std::string kClient = "https://cloud.test/ha/";
const std::string kBase = "http://10.0.0.5:8123";

struct HaRest : ::testing::Test {
  RouteClient http;
  base::ManualClock clock;
  RestEnv env{&http, kClient, &clock, {}};

  std::size_t count(const std::string& url) {
    std::size_t n = 0;
    for (const auto& u : http.urls()) n += u == url;
    return n;
  }
  std::string tokenReply(const std::string& access, const std::string& refresh = "", int expires = 1800) {
    return R"({"access_token":")" + access + R"(","token_type":"Bearer","expires_in":)" + std::to_string(expires) +
           (refresh.empty() ? "" : R"(,"refresh_token":")" + refresh + "\"") + "}";
  }
};

TEST_F(HaRest, ProbeFindsTheServerOnEitherBase) {
  struct Row {
    const char* what;
    std::vector<std::pair<std::string, RouteClient::Answer>> routes;
    std::optional<ProbeResult> want;
    std::string error;
  } rows[] = {
      {"something else on 80, the server on 8123",
       {{"http://h/api/onboarding", {200, "<html>router</html>"}},
        {"http://h:8123/api/onboarding", {200, R"([{"step":"user","done":true},{"step":"core_config","done":false}])"}}},
       ProbeResult{"http://h:8123", false}, ""},
      {"a fresh server", {{"http://h/api/onboarding", {200, R"([{"step":"user","done":false}])"}}},
       ProbeResult{"http://h", true}, ""},
      {"onboarded: the manifest names it",
       {{"http://h/api/onboarding", {401, ""}}, {"http://h/manifest.json", {200, R"({"name":"Home Assistant"})"}}},
       ProbeResult{"http://h", false}, ""},
      {"an empty list is not the server", {{"http://h/api/onboarding", {200, "[]"}}, {"http://h:8123/api/onboarding", {200, "[]"}}},
       std::nullopt, "http://h:8123 不是 Home Assistant 服务（HTTP 200）"},
      {"a 401 whose manifest is another's",
       {{"http://h/api/onboarding", {404, ""}}, {"http://h/manifest.json", {200, R"({"name":"NAS"})"}},
        {"http://h:8123/api/onboarding", {401, ""}}},
       std::nullopt, "http://h:8123 不是 Home Assistant 服务（HTTP 401）"},
      {"nobody answers",
       {{"http://h/api/onboarding", {0, "", base::ErrKind::Refused}},
        {"http://h:8123/api/onboarding", {0, "", base::ErrKind::Refused}}},
       std::nullopt, "scripted failure"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    RouteClient fresh;
    RestEnv e{&fresh, kClient, &clock, {}};
    for (const auto& [url, a] : r.routes) fresh.on(url, a);
    auto got = probe(e, "h");
    if (r.want) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->base, r.want->base);
      EXPECT_EQ(got->needsOnboard, r.want->needsOnboard);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, r.error);
    }
    for (const auto& req : fresh.sent()) {
      EXPECT_EQ(req.timeout, 20s);
      EXPECT_EQ(req.proxy, platform::Proxy::None);
      EXPECT_FALSE(req.followRedirects);
      EXPECT_EQ(req.maxBody, kMaxProbeReply);
    }
  }
}

TEST_F(HaRest, AHostThatNamesItsPortHasOneBase) {
  http.on("http://h:8080/api/onboarding", 200, "[]");
  auto got = probe(env, "h:8080");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "http://h:8080 不是 Home Assistant 服务（HTTP 200）");
  EXPECT_EQ(http.urls(), std::vector<std::string>{"http://h:8080/api/onboarding"});
  http.on("http://[fe80::1]:8123/api/onboarding", 200, R"([{"step":"user","done":true}])");
  ASSERT_TRUE(probe(env, "[fe80::1]:8123"));
  EXPECT_EQ(http.urls().back(), "http://[fe80::1]:8123/api/onboarding");
}

TEST_F(HaRest, TokenRequestsAndTheirErrors) {
  const std::string url = kBase + "/auth/token";
  http.on(url, 200, tokenReply("A1", "R1", 1800));
  auto t = postForm(env, url, {{"grant_type", "authorization_code"}, {"code", "c&d=1"}, {"client_id", kClient}});
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->access, "A1");
  EXPECT_EQ(t->refresh, "R1");
  EXPECT_EQ(t->until, clock.now() + 1740s);
  auto sent = http.sent().back();
  EXPECT_EQ(sent.body, "client_id=https%3A%2F%2Fcloud.test%2Fha%2F&code=c%26d%3D1&grant_type=authorization_code");
  EXPECT_EQ(sent.headers.at(0).value, "application/x-www-form-urlencoded");

  http.on(url, 400, "  {\"error\":\"invalid_grant\"}\n");
  EXPECT_EQ(postForm(env, url, {}).error().message, R"(获取令牌失败（HTTP 400）：{"error":"invalid_grant"})");
  for (const char* body : {"{}", R"({"access_token":""})", "not json", "[1]"}) {
    http.on(url, 200, body);
    EXPECT_EQ(postForm(env, url, {}).error().message, "令牌响应无法解析") << body;
  }
  // An absurd lifetime neither wraps nor throws.
  http.on(url, 200, tokenReply("A2", "", 2147483647));
  ASSERT_TRUE(postForm(env, url, {}));
}

TEST_F(HaRest, AccessRefreshesOnceAndKeepsTheRefreshToken) {
  const std::string token = kBase + "/auth/token";
  http.on(token, 200, tokenReply("A-new", "R-other", 1800));
  http.on(kBase + "/api/", 200, R"({"message":"API running."})");
  // Only a refresh token: a refresh before the first request.
  Conn c(env, kBase, Tokens{"", "R-keep", 0, {}});
  ASSERT_TRUE(c.request("GET", "/api/"));
  EXPECT_EQ(count(token), 1u);
  EXPECT_EQ(http.sent().at(0).body, "client_id=https%3A%2F%2Fcloud.test%2Fha%2F&grant_type=refresh_token&refresh_token=R-keep");
  EXPECT_EQ(c.tokens()->refresh, "R-keep") << "the reply's refresh token is not taken";
  EXPECT_EQ(http.sent().back().headers.at(0).value, "Bearer A-new");

  clock.advance(1739s);
  ASSERT_TRUE(c.request("GET", "/api/"));
  EXPECT_EQ(count(token), 1u);
  clock.advance(2s);

  // Ten callers at once past the expiry: one refresh.
  std::atomic<int> inRefresh{0};
  http.onSend([&](const platform::HttpRequest& r) {
    if (r.url == token) {
      ++inRefresh;
      std::this_thread::sleep_for(50ms);
    }
  });
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 10; ++i) ts.emplace_back([&] { ok += c.request("GET", "/api/").has_value(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 10);
  EXPECT_EQ(inRefresh, 1);

  // A failed refresh keeps the old record; the next call tries again.
  clock.advance(1741s);
  http.on(token, 500, "down");
  EXPECT_EQ(c.request("GET", "/api/").error().message, "获取令牌失败（HTTP 500）：down");
  EXPECT_EQ(c.tokens()->refresh, "R-keep");
  http.on(token, 200, tokenReply("A-3"));
  EXPECT_TRUE(c.request("GET", "/api/"));

  Conn none(env, kBase, std::nullopt);
  EXPECT_EQ(none.access().error().message, "尚未连接 Home Assistant");
  Conn empty(env, kBase, Tokens{});
  EXPECT_EQ(empty.access().error().message, "尚未连接 Home Assistant");
}

TEST_F(HaRest, RequestsStatesAndServiceCalls) {
  Conn c(env, kBase, Tokens{"A", "R", 1800, clock.now() + 1h});
  http.on(kBase + "/api/empty", 204, "");
  http.on(kBase + "/api/moved", 302, " see other ");
  auto e = c.request("DELETE", "/api/empty");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, "");
  EXPECT_EQ(c.request("GET", "/api/moved").error().message, "HA GET /api/moved → HTTP 302：see other");
  EXPECT_FALSE(http.sent().back().followRedirects);
  EXPECT_EQ(http.sent().back().maxBody, kMaxApiReply);

  http.on(kBase + "/api/states", 200, R"([
    {"entity_id":"light.hall","state":"on","attributes":{"brightness":200}},
    {"entity_id":"sensor.temp","state":"21"},
    {"entity_id":"binary_sensor.door","state":"off","attributes":{"device_class":"door"}},
    {"entity_id":"binary_sensor.bare","state":"off"},
    {"entity_id":"binary_sensor.seat","state":"on","attributes":{"device_class":"motion"}},
    {"entity_id":"climate.ac1","state":"cool","attributes":[]},
    "junk", {"entity_id":5},
    {"entity_id":"switch.fan","state":"off"},
    {"entity_id":"lightx.y","state":"on"}])");
  auto s = c.states();
  ASSERT_TRUE(s) << s.error().message;
  std::vector<std::string> ids;
  for (const auto& en : *s) ids.push_back(en.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"light.hall", "binary_sensor.seat", "climate.ac1", "switch.fan"}));
  EXPECT_EQ(s->at(0).attrs["brightness"], 200);
  EXPECT_TRUE(s->at(2).attrs.is_object());

  http.on(kBase + "/api/services/light/turn_on", 200, "[]");
  ASSERT_TRUE(c.call("light", "turn_on", {{"entity_id", "light.hall"}}));
  EXPECT_EQ(http.sent().back().body, R"({"entity_id":"light.hall"})");
  const std::size_t before = http.sent().size();
  for (auto [d, sv] : std::vector<std::pair<std::string, std::string>>{
           {"light", "turn_on/../../x"}, {"Light", "turn_on"}, {"", "x"}, {"light", ""}, {"a b", "c"}, {"x", "y?z=1"}})
    EXPECT_EQ(c.call(d, sv, base::json::object()).error().message, "不允许的操作") << d << "/" << sv;
  EXPECT_EQ(http.sent().size(), before) << "nothing sent for a refused name";

  http.on(kBase + "/api/config", 200, R"({"version":"2026.11.2"})");
  EXPECT_EQ(c.version(), "2026.11.2");
  http.on(kBase + "/api/config", 500, "");
  EXPECT_EQ(c.version(), "");
}

TEST_F(HaRest, OnboardingStopsAtTheFirstFailedStep) {
  http.on(kBase + "/api/onboarding/users", 200, R"({"auth_code":"AC"})");
  http.on(kBase + "/auth/token", 200, tokenReply("A", "R"));
  http.on(kBase + "/api/onboarding/core_config", 200, "{}");
  http.on(kBase + "/api/onboarding/analytics", 500, "nope");
  http.on(kBase + "/api/onboarding/integration", 200, R"({"auth_code":"x"})");
  auto r = onboard(env, kBase, "orbix", "pw");
  ASSERT_TRUE(r.tokens);
  EXPECT_EQ(r.tokens->access, "A");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message, "初始化步骤 /api/onboarding/analytics 失败：HA POST /api/onboarding/analytics → HTTP 500：nope");
  EXPECT_EQ(count(kBase + "/api/onboarding/integration"), 0u);
  EXPECT_EQ(http.sent().at(0).body,
            R"({"client_id":"https://cloud.test/ha/","language":"zh-Hans","name":"Kelvo","password":"pw","username":"orbix"})");

  http.on(kBase + "/api/onboarding/analytics", 200, "{}");
  r = onboard(env, kBase, "orbix", "pw");
  EXPECT_TRUE(r.tokens);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(http.sent().back().body, R"({"client_id":"https://cloud.test/ha/","redirect_uri":"https://cloud.test/ha/"})");

  http.on(kBase + "/api/onboarding/users", 403, " User step already done ");
  r = onboard(env, kBase, "orbix", "pw");
  EXPECT_FALSE(r.tokens);
  EXPECT_EQ(r.error->message, "创建账号失败（HTTP 403）：User step already done");
  http.on(kBase + "/api/onboarding/users", 200, R"({"other":1})");
  EXPECT_EQ(onboard(env, kBase, "orbix", "pw").error->message, "创建账号响应无法解析");
}

TEST_F(HaRest, LoginFlow) {
  http.on(kBase + "/auth/login_flow", 200, R"({"flow_id":"f00d","type":"form"})");
  http.on(kBase + "/auth/login_flow/f00d", 200, R"({"type":"create_entry","result":"CODE"})");
  http.on(kBase + "/auth/token", 200, tokenReply("A", "R"));
  auto t = login(env, kBase, "orbix", "pw");
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->refresh, "R");
  EXPECT_EQ(http.sent().at(0).body,
            R"({"client_id":"https://cloud.test/ha/","handler":["homeassistant",null],"redirect_uri":"https://cloud.test/ha/"})");
  EXPECT_EQ(http.sent().at(1).body, R"({"client_id":"https://cloud.test/ha/","password":"pw","username":"orbix"})");
  EXPECT_NE(http.sent().at(2).body.find("code=CODE"), std::string::npos);

  http.on(kBase + "/auth/login_flow/f00d", 200, R"({"type":"form","errors":{"base":"invalid_auth"}})");
  EXPECT_EQ(login(env, kBase, "orbix", "bad").error().message, "Home Assistant 账号或密码错误");
  // A flow id must name a flow, not another path.
  for (const char* reply : {R"({"type":"form"})", R"({"flow_id":""})", R"({"flow_id":"../../api/x"})", "oops"}) {
    http.on(kBase + "/auth/login_flow", 400, reply);
    EXPECT_EQ(login(env, kBase, "orbix", "pw").error().message, "Home Assistant 未返回登录流程") << reply;
  }
}

TEST(HaNames, PasswordsDomainsAndPaths) {
  std::string a = randomPassword(), b = randomPassword();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{36}"))) << a;
  EXPECT_NE(a, b);
  for (const char* id : {"fan.x", "light.a", "switch.b", "climate.c", "binary_sensor.d"}) EXPECT_TRUE(wantDomain(id)) << id;
  for (const char* id : {"sensor.t", "lights.a", "", "media_player.tv", ".light"}) EXPECT_FALSE(wantDomain(id)) << id;
  for (const char* p : {"/api/states", "/api/config/core_config.json", "/A-z_0.9"}) EXPECT_TRUE(safeRestPath(p)) << p;
  for (const char* p : {"", "/api/x?y=1", "/api/%2e%2e", "/api/x#y", "/api/ x", "/api/\\x", "/api/é"})
    EXPECT_FALSE(safeRestPath(p)) << p;
}

}  // namespace
}  // namespace ha
