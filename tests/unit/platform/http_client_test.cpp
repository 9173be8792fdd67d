#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "net/json_call.h"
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

// Proxy variables of the test machine must not leak into these tests.
class HttpClientTest : public ::testing::Test {
 protected:
  testsupport::NoProxyEnv noProxy;
  std::shared_ptr<HttpClient> client = makeHttpClient();
};

TEST_F(HttpClientTest, SendsMethodHeadersBodyAndReturnsAnyStatus) {
  TestHttpServer srv([](const SeenRequest&) {
    return Reply{.status = 500, .headers = {{"X-Reply", "yes"}}, .body = "{\"error\":\"x\"}"};
  });
  auto r = client->send(net::jsonRequest(srv.url("/c/ping?x=1"), R"({"a":1})", 5s));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "{\"error\":\"x\"}");
  EXPECT_EQ(r->header("x-reply"), "yes");
  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/c/ping?x=1");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].headers.count("expect"), 0u);
}

TEST_F(HttpClientTest, EmptyPostStillSendsABody) {
  TestHttpServer srv([](const SeenRequest&) { return Reply{}; });
  HttpRequest req{.method = "POST", .url = srv.url("/lan/sync-now"), .headers = {{"Content-Type", "application/json"}}};
  ASSERT_TRUE(client->send(req));
  ASSERT_EQ(srv.seen().size(), 1u);
  EXPECT_EQ(srv.seen()[0].method, "POST");
  EXPECT_EQ(srv.seen()[0].headers["content-length"], "0");
}

TEST_F(HttpClientTest, ErrorKindsForLimitsAndFailures) {
  TestHttpServer big([](const SeenRequest&) { return Reply{.body = std::string(5000, 'x')}; });
  TestHttpServer slow([](const SeenRequest&) { return Reply{.delayBeforeHead = 1500ms}; });

  HttpRequest capped{.url = big.url(), .maxBody = 4096};
  auto r1 = client->send(capped);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().kind, base::ErrKind::TooLarge);
  capped.maxBody = 5000;
  EXPECT_TRUE(client->send(capped));

  auto r2 = client->send({.url = slow.url(), .timeout = 200ms});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind, base::ErrKind::Timeout);

  // Nothing listens on a port we just freed: refused, told by error code.
  int freePort;
  { TestHttpServer tmp([](const SeenRequest&) { return Reply{}; }); freePort = tmp.port(); }
  auto r3 = client->send({.url = "http://127.0.0.1:" + std::to_string(freePort) + "/"});
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().kind, base::ErrKind::Refused);

  auto r4 = client->send({.url = big.url(), .headers = {{"X-Bad", "a\r\nInjected: 1"}}});
  EXPECT_FALSE(r4);
  EXPECT_EQ(big.seen().size(), 2u);  // the bad request never left
}

TEST_F(HttpClientTest, StopAbortsATransferInFlight) {
  TestHttpServer stall([](const SeenRequest&) {
    return Reply{.body = std::string(1000, 'x'), .sendOnly = 10, .stall = 20s};
  });
  std::stop_source stop;
  std::thread t([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = client->send({.url = stall.url(), .stop = stop.get_token()});
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, base::ErrKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(client->send({.url = stall.url(), .stop = stop.get_token()}).error().kind, base::ErrKind::Cancelled);
}

TEST_F(HttpClientTest, RangeRequestHeader) {
  TestHttpServer srv([](const SeenRequest&) { return Reply{.status = 206, .body = "0123456789"}; });
  auto r = client->send({.url = srv.url(), .range = ByteRange{10, 19}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  ASSERT_EQ(srv.seen().size(), 1u);
  EXPECT_EQ(srv.seen()[0].headers["range"], "bytes=10-19");
}

TEST_F(HttpClientTest, DownloadResumesReplacesOrKeepsTheFile) {
  const std::string full = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  testenv::TempDir dir;
  auto file = dir / "pkg.part";

  bool honourRange = true;
  TestHttpServer srv([&](const SeenRequest& req) {
    auto it = req.headers.find("range");
    if (req.target == "/missing") return Reply{.status = 404, .body = "no"};
    if (it != req.headers.end() && honourRange) {
      std::size_t from = std::stoul(it->second.substr(6));
      return Reply{.status = 206, .body = full.substr(from)};
    }
    return Reply{.body = full};
  });

  ASSERT_TRUE(writeFileAtomic(file, full.substr(0, 10)));
  std::vector<std::uint64_t> progress;
  auto r = client->download({.url = srv.url("/pkg")}, file, true,
                            [&](std::uint64_t have, auto) { progress.push_back(have); });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->resumed);
  EXPECT_EQ(r->size, full.size());
  EXPECT_EQ(*readFileCapped(file, 100), full);
  ASSERT_FALSE(srv.seen().empty());
  EXPECT_EQ(srv.seen().back().headers["range"], "bytes=10-");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), full.size());

  // A server that ignores the Range request sends everything: start over.
  honourRange = false;
  ASSERT_TRUE(writeFileAtomic(file, "0123456789"));
  r = client->download({.url = srv.url("/pkg")}, file, true);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->resumed);
  EXPECT_EQ(*readFileCapped(file, 100), full);

  // An error status never touches the partial file.
  ASSERT_TRUE(writeFileAtomic(file, "0123456789"));
  r = client->download({.url = srv.url("/missing")}, file, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, base::ErrKind::Status);
  EXPECT_EQ(r.error().status, 404);
  EXPECT_EQ(*readFileCapped(file, 100), "0123456789");

  // The cap applies to the whole file, resumed part included.
  r = client->download({.url = srv.url("/pkg"), .maxBody = 20}, file, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, base::ErrKind::TooLarge);
}

TEST_F(HttpClientTest, ProxyPolicy) {
  TestHttpServer proxy([](const SeenRequest&) { return Reply{.body = "via proxy"}; });
  TestHttpServer direct([](const SeenRequest&) { return Reply{.body = "direct"}; });
  testenv::ScopedEnv p("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));

  // A name only the proxy could resolve: the request can only have gone there,
  // and the proxy must see the absolute URL.
  const std::string proxied = "http://direct.invalid:" + std::to_string(direct.port()) + "/x";
  auto viaEnv = client->send({.url = proxied, .proxy = Proxy::Environment});
  ASSERT_TRUE(viaEnv) << viaEnv.error().message;
  EXPECT_EQ(viaEnv->body, "via proxy");
  ASSERT_FALSE(proxy.seen().empty());
  EXPECT_EQ(proxy.seen().back().target, proxied);

  auto none = client->send({.url = direct.url("/x"), .proxy = Proxy::None});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->body, "direct");

  testenv::ScopedEnv np("NO_PROXY", "127.0.0.1");
  auto bypass = client->send({.url = direct.url("/y"), .proxy = Proxy::Environment});
  ASSERT_TRUE(bypass);
  EXPECT_EQ(bypass->body, "direct");
}

}  // namespace
}  // namespace platform
