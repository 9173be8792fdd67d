// The WinHTTP client beyond the portable cases: the proxy variables as
// libcurl reads them, aborting on stop in every phase, redirects, cookies,
// what goes on the wire, and hostile requests that must never leave.
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/strings.h"
#include "platform/files.h"
#include "support/no_proxy.h"
#include "support/test_http_server.h"
#include "test_env.h"

namespace platform {
namespace {

using testsupport::Reply;
using testsupport::SeenRequest;
using testsupport::TestHttpServer;
using namespace std::chrono_literals;

class WinHttpTest : public ::testing::Test {
 protected:
  testsupport::NoProxyEnv noProxy;
  std::shared_ptr<HttpClient> client = makeHttpClient();

  static std::string proxyUrl(const TestHttpServer& s) { return "http://127.0.0.1:" + std::to_string(s.port()); }
};

// ---------------------------------------------------------------------------
// Proxy variables

TEST_F(WinHttpTest, NoProxyEntriesThatBypassAndThatDoNot) {
  TestHttpServer proxy([](const SeenRequest&) { return Reply{.body = "via proxy"}; });
  TestHttpServer direct([](const SeenRequest&) { return Reply{.body = "direct"}; });
  testenv::ScopedEnv p("http_proxy", proxyUrl(proxy));
  struct Case {
    const char* noProxy;
    const char* expect;
  } cases[] = {
      {"*", "direct"},
      {"127.0.0.1", "direct"},
      {"example.com, 127.0.0.1", "direct"},
      {"example.com 127.0.0.1", "direct"},
      {"127.0.0.0/8", "direct"},
      {"127.0.0.2", "via proxy"},
      {"127.0.0.10", "via proxy"},
      {"10.0.0.0/8", "via proxy"},
      {"0.0.1", "via proxy"},  // names match by suffix, addresses only whole
      {"localhost", "via proxy"},
  };
  for (const auto& c : cases) {
    testenv::ScopedEnv np("NO_PROXY", std::string(c.noProxy));
    auto r = client->send({.url = direct.url("/x")});
    ASSERT_TRUE(r) << c.noProxy << ": " << r.error().message;
    EXPECT_EQ(r->body, c.expect) << "NO_PROXY=" << c.noProxy;
  }
}

// Windows keeps one variable whatever the case of its name, so only the
// order between the variables matters here.
TEST_F(WinHttpTest, EachSchemeUsesItsOwnVariableThenAllProxy) {
  TestHttpServer plain([](const SeenRequest&) { return Reply{.body = "plain"}; });
  TestHttpServer all([](const SeenRequest&) { return Reply{.body = "all"}; });
  TestHttpServer direct([](const SeenRequest&) { return Reply{.body = "direct"}; });
  {
    testenv::ScopedEnv a("HTTP_PROXY", proxyUrl(plain)), b("ALL_PROXY", proxyUrl(all));
    auto r = client->send({.url = direct.url("/x")});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "plain");
  }
  {
    testenv::ScopedEnv b("ALL_PROXY", proxyUrl(all));
    auto r = client->send({.url = direct.url("/x")});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "all");
    EXPECT_EQ(all.seen().back().headers.at("host"), "127.0.0.1:" + std::to_string(direct.port()));
  }
  {
    // An https address goes through HTTPS_PROXY as a tunnel, never through
    // HTTP_PROXY. The stand-in proxy refuses the tunnel, so nothing else
    // happens (the name is only ever resolved by the proxy).
    TestHttpServer tunnel([](const SeenRequest&) { return Reply{.status = 403}; });
    testenv::ScopedEnv a("HTTP_PROXY", proxyUrl(plain)), b("HTTPS_PROXY", proxyUrl(tunnel));
    auto r = client->send({.url = "https://localhost:" + std::to_string(direct.port()) + "/s", .timeout = 10s});
    EXPECT_FALSE(r);
    ASSERT_EQ(tunnel.seen().size(), 1u);
    EXPECT_EQ(tunnel.seen()[0].method, "CONNECT");
    EXPECT_EQ(tunnel.seen()[0].target, "localhost:" + std::to_string(direct.port()));
    EXPECT_EQ(plain.seen().size(), 1u);  // the first block's request only
  }
  EXPECT_TRUE(direct.seen().empty());
}

TEST_F(WinHttpTest, ProxyCredentialsGoAsBasicAuthorization) {
  TestHttpServer proxy([](const SeenRequest&) { return Reply{.body = "via proxy"}; });
  testenv::ScopedEnv p("HTTP_PROXY", "http://us%40er:p%3Ass@127.0.0.1:" + std::to_string(proxy.port()));
  auto r = client->send({.url = "http://cloud.invalid/c/ping"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "via proxy");
  auto seen = proxy.seen().at(0);
  // The name goes to the proxy unresolved, the port spelled out or not.
  EXPECT_TRUE(seen.target == "http://cloud.invalid/c/ping" || seen.target == "http://cloud.invalid:80/c/ping")
      << seen.target;
  EXPECT_TRUE(seen.headers["host"].starts_with("cloud.invalid")) << seen.headers["host"];
  EXPECT_EQ(seen.headers.at("proxy-authorization"), "Basic dXNAZXI6cDpzcw==");  // "us@er:p:ss"
}

TEST_F(WinHttpTest, AProxyOfAnotherKindIsAnErrorNotADetour) {
  TestHttpServer direct([](const SeenRequest&) { return Reply{.body = "direct"}; });
  for (const char* p : {"socks5://127.0.0.1:1", "https://127.0.0.1:1", "http://127.0.0.1:99999", "http://:8080"}) {
    testenv::ScopedEnv e("HTTP_PROXY", std::string(p));
    auto r = client->send({.url = direct.url("/x")});
    EXPECT_FALSE(r) << p;
  }
  EXPECT_TRUE(direct.seen().empty());
}

// ---------------------------------------------------------------------------
// Stop

TEST_F(WinHttpTest, StopEndsEveryPhase) {
  TestHttpServer slowHead([](const SeenRequest&) { return Reply{.delayBeforeHead = 20s}; });
  TestHttpServer stalled(
      [](const SeenRequest&) { return Reply{.body = std::string(100000, 'x'), .sendOnly = 50000, .stall = 20s}; });

  {  // stopped before the call: nothing is sent
    std::stop_source stop;
    stop.request_stop();
    auto r = client->send({.url = slowHead.url(), .stop = stop.get_token()});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, base::ErrKind::Cancelled);
    EXPECT_TRUE(slowHead.seen().empty());
  }
  {  // waiting for the head
    std::stop_source stop;
    std::jthread t([&] {
      std::this_thread::sleep_for(200ms);
      stop.request_stop();
    });
    auto r = client->send({.url = slowHead.url(), .stop = stop.get_token()});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, base::ErrKind::Cancelled);
  }
  {  // a download in the middle of its body keeps what it has on disk
    testenv::TempDir dir;
    std::stop_source stop;
    std::atomic<std::uint64_t> have{0};
    auto r = client->download({.url = stalled.url(), .stop = stop.get_token()}, dir / "f.part", false,
                              [&](std::uint64_t n, auto) {
                                have = n;
                                if (n >= 50000) stop.request_stop();
                              });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, base::ErrKind::Cancelled);
    EXPECT_EQ(readFileCapped(dir / "f.part", 1 << 20)->size(), have.load());
  }
}

TEST_F(WinHttpTest, OverallLimitHoldsWhileTheBodyStalls) {
  TestHttpServer stalled(
      [](const SeenRequest&) { return Reply{.body = std::string(1000, 'x'), .sendOnly = 10, .stall = 20s}; });
  auto r = client->send({.url = stalled.url(), .timeout = 300ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, base::ErrKind::Timeout);
}

// ---------------------------------------------------------------------------
// Replies

TEST_F(WinHttpTest, RedirectsOnlyWhenAskedAndHeadersInArrivalOrder) {
  TestHttpServer srv([](const SeenRequest& req) {
    if (req.target == "/old")
      return Reply{.status = 302, .headers = {{"Location", "/new"}, {"Set-Cookie", "s=1"}}, .body = "moved"};
    return Reply{.headers = {{"X-A", "1"}, {"X-B", "2"}, {"X-A", "3"}}, .body = "new"};
  });
  auto stay = client->send({.url = srv.url("/old")});
  ASSERT_TRUE(stay) << stay.error().message;
  EXPECT_EQ(stay->status, 302);
  EXPECT_EQ(stay->header("location"), "/new");
  EXPECT_EQ(stay->body, "moved");

  auto follow = client->send({.url = srv.url("/old"), .followRedirects = true});
  ASSERT_TRUE(follow) << follow.error().message;
  EXPECT_EQ(follow->status, 200);
  EXPECT_EQ(follow->body, "new");
  std::vector<std::string> order;
  for (const auto& h : follow->headers)
    if (h.name.starts_with("X-")) order.push_back(h.name + "=" + h.value);
  EXPECT_EQ(order, (std::vector<std::string>{"X-A=1", "X-B=2", "X-A=3"}));

  // No cookie store: what a server set is never sent back.
  for (const auto& s : srv.seen()) EXPECT_EQ(s.headers.count("cookie"), 0u) << s.target;
}

TEST_F(WinHttpTest, WhatGoesOnTheWire) {
  TestHttpServer srv([](const SeenRequest&) { return Reply{.body = "ok"}; });
  HttpRequest req{.method = "PUT",
                  .url = srv.url("/路径/a b%20c?q=值#frag"),
                  .headers = {{"X-Name", "中文"}, {"User-Agent", "kelvo-counter/1.7.14"}},
                  .body = "data"};
  auto r = client->send(req);
  ASSERT_FALSE(r) << "a space in the address must not reach the request line";
  req.url = srv.url("/路径/a%20c?q=值#frag");
  r = client->send(req);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(srv.seen().size(), 1u);
  auto seen = srv.seen().at(0);
  EXPECT_EQ(seen.requestLine, "PUT /%E8%B7%AF%E5%BE%84/a%20c?q=%E5%80%BC HTTP/1.1");
  EXPECT_EQ(seen.headers["x-name"], "中文");
  EXPECT_EQ(seen.headers["user-agent"], "kelvo-counter/1.7.14");
  EXPECT_EQ(seen.headers["accept"], "*/*");
  EXPECT_EQ(seen.headers["content-length"], "4");
  EXPECT_EQ(seen.body, "data");
}

// Certificates are always checked: an https address whose server speaks no
// TLS is an error, never a reply.
TEST_F(WinHttpTest, HttpsNeverFallsBackToPlainText) {
  TestHttpServer plain([](const SeenRequest&) { return Reply{.body = "plain"}; });
  auto r = client->send({.url = "https://127.0.0.1:" + std::to_string(plain.port()) + "/", .timeout = 20s});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, base::ErrKind::Transport) << r.error().message;
}

TEST_F(WinHttpTest, HostileRequestsNeverLeave) {
  TestHttpServer srv([](const SeenRequest&) { return Reply{}; });
  const std::string base = srv.url("");
  const std::string port = std::to_string(srv.port());
  for (const std::string& url :
       {base + "/a\r\nX-Injected: 1", base + "/a b", base + "/\xff\xfe", "ftp://127.0.0.1:" + port + "/",
        std::string("http:///nohost"), std::string(), "127.0.0.1:" + port + "/"}) {
    auto r = client->send({.url = url});
    EXPECT_FALSE(r) << base::escapeForLog(url);
  }
  for (const HttpRequest& bad :
       {HttpRequest{.method = "GET /x HTTP/1.1\r\nX:", .url = srv.url("/")},
        HttpRequest{.method = "", .url = srv.url("/")}, HttpRequest{.url = srv.url("/"), .headers = {{"X-Bad:", "v"}}},
        HttpRequest{.url = srv.url("/"), .headers = {{"X-Bad", "v\nInjected: 1"}}},
        HttpRequest{.url = srv.url("/"), .headers = {{"X-Bad", std::string("v\0w", 3)}}}}) {
    EXPECT_FALSE(client->send(bad)) << base::escapeForLog(bad.method);
  }
  EXPECT_TRUE(srv.seen().empty());

  // An address far longer than any server takes is an error or goes out
  // whole, never cut short or turned into another request.
  const std::string path = "/" + std::string(1 << 20, 'a');
  if (auto r = client->send({.url = srv.url(path), .timeout = 30s}); r) {
    ASSERT_EQ(srv.seen().size(), 1u);
    EXPECT_EQ(srv.seen()[0].target, path);
  }
}

// ---------------------------------------------------------------------------
// Downloads

TEST_F(WinHttpTest, ResumeOnlyAppendsWhereTheFileEnds) {
  const std::string full = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  testenv::TempDir dir;
  auto file = dir / "pkg.part";
  std::string contentRange;
  TestHttpServer srv([&](const SeenRequest& req) {
    if (req.target == "/range") return Reply{.status = 206, .body = full.substr(5, 5)};
    return Reply{.status = 206, .headers = {{"Content-Range", contentRange}}, .body = full.substr(12)};
  });

  // A piece that starts elsewhere would corrupt the file: refused, file kept.
  ASSERT_TRUE(writeFileAtomic(file, full.substr(0, 10)));
  contentRange = "bytes 12-25/26";
  auto r = client->download({.url = srv.url("/pkg")}, file, true);
  EXPECT_FALSE(r);
  EXPECT_EQ(*readFileCapped(file, 100), full.substr(0, 10));

  ASSERT_TRUE(writeFileAtomic(file, full.substr(0, 12)));
  r = client->download({.url = srv.url("/pkg")}, file, true);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->resumed);
  EXPECT_EQ(*readFileCapped(file, 100), full);

  // A range the caller asked for lands at the start of a fresh file.
  r = client->download({.url = srv.url("/range"), .range = ByteRange{5, 9}}, file, false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 206);
  EXPECT_FALSE(r->resumed);
  EXPECT_EQ(*readFileCapped(file, 100), "FGHIJ");
  EXPECT_EQ(srv.seen().back().headers.at("range"), "bytes=5-9");
}

}  // namespace
}  // namespace platform
