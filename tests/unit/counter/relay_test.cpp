#include "counter/relay.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "net/runtime.h"
#include "net/wire_client.h"
#include "test_env.h"

namespace counter {
namespace {

net::ServerRequest get(std::string path) {
  net::ServerRequest r;
  r.method = "GET";
  r.target = r.path = std::move(path);
  return r;
}

net::ServerResponse call(const net::Router& router, const net::ServerRequest& req) {
  net::ServerResponse resp;
  router.dispatch(req, resp);
  return resp;
}

std::string header(const net::ServerResponse& r, std::string_view name) {
  for (const auto& h : r.headers)
    if (h.name == name) return h.value;
  return "<none>";
}

TEST(Relay, StatusBodyHasExactBytesAndStaysJsonForOddValues) {
  Relay r;
  BeatTable table;
  app::CafeCode code({});
  auto router = relayRouter(r, table, code);
  auto empty = call(router, get("/status"));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(header(empty, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(empty.bodyView(), R"({"version":"","sha256":"","size":0,"hits":0,"bytes":0,"probes":0})");

  r.setClient(std::make_shared<const std::string>("MZ1234"), "ab12", "2.0.1");
  r.hits = 3;
  r.bytes = 18;
  r.probes = 7;
  EXPECT_EQ(call(router, get("/status")).bodyView(),
            R"({"version":"2.0.1","sha256":"ab12","size":6,"hits":3,"bytes":18,"probes":7})");

  // A version from the cloud can never break the object.
  r.setClient(std::make_shared<const std::string>("x"), "ab12", "1\",\"hits\":999,\"x\":\"\n");
  EXPECT_EQ(r.statusBody(), R"({"version":"1\",\"hits\":999,\"x\":\"\n","sha256":"ab12","size":1,"hits":3,"bytes":18,"probes":7})");
}

TEST(Relay, ClientDownloadSharesTheCachedBytesAndCountsBeforeSending) {
  Relay r;
  BeatTable table;
  app::CafeCode code({});
  auto router = relayRouter(r, table, code);
  auto none = call(router, get("/client.exe"));
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.bodyView(), "no cache");
  EXPECT_EQ(r.hits, 0u);

  auto bytes = std::make_shared<const std::string>(std::string("MZ\0\x90payload", 11));
  r.setClient(bytes, "h", "");
  for (int i = 0; i < 2; ++i) {
    auto resp = call(router, get("/client.exe"));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(header(resp, "Content-Type"), "application/vnd.microsoft.portable-executable");
    EXPECT_EQ(resp.shared_.get(), bytes.get()) << "the installer must not be copied per download";
    EXPECT_EQ(resp.bodyLength(), 11u);
  }
  EXPECT_EQ(r.hits, 2u);
  EXPECT_EQ(r.bytes, 22u);

  for (const char* other : {"/", "/client.exe/", "/CLIENT.EXE", "/status/x", "/beats"})
    EXPECT_EQ(call(router, get(other)).status, 404) << other;
}

TEST(Relay, DiscoveryAnswersOnlyTheExactProbeAndOnlyWithAnInstaller) {
  Relay r;
  struct Case {
    std::string datagram;
    bool counts;
  } cases[] = {
      {"ORBIX-WHO-RELAY", true},
      {"ORBIX-WHO-RELAY\n", false},
      {"orbix-who-relay", false},
      {" ORBIX-WHO-RELAY", false},
      {std::string("ORBIX-WHO-RELAY\0", 16), false},
      {"", false},
  };
  std::uint64_t counted = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(r.probeReply(c.datagram), std::nullopt) << "no installer: silent";
    counted += c.counts;
    EXPECT_EQ(r.probes, counted) << c.datagram;
  }
  r.setClient(std::make_shared<const std::string>("MZ"), "h", "");
  for (const auto& c : cases)
    EXPECT_EQ(r.probeReply(c.datagram), c.counts ? std::optional<std::string>("ORBIX-RELAY 17654") : std::nullopt);
}

TEST(Relay, CachedClientLoadsBytesAndDigestButNoVersion) {
  testenv::TempDir dir;
  Relay r;
  loadCachedClient(r, dir / "client-cache.exe");  // missing: nothing cached
  EXPECT_FALSE(r.hasClient());
  ASSERT_TRUE(platform::writeFileAtomic(dir / "client-cache.exe", "abc"));
  loadCachedClient(r, dir / "client-cache.exe");
  auto c = r.client();
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(*c.bytes, "abc");
  EXPECT_EQ(c.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(c.version, "");

}

TEST(Relay, ServesHttpAndDiscoveryOnOnePortAndStopsBoth) {
  net::Runtime rt(2);
  testenv::TempDir dir;
  Relay r;
  BeatTable table;
  app::CafeCode code(dir.path());
  // A port free for both protocols. Other tests run beside this one and may
  // take a port between the probe and the real bind: try a few.
  std::uint16_t port = 0;
  std::optional<RelayService> bound;
  for (int attempt = 0; attempt < 20 && !bound; ++attempt) {
    {
      auto probe = net::HttpServer::start(rt.context(), {.port = 0, .loopbackOnly = true}, net::Router{});
      ASSERT_TRUE(probe);
      port = (*probe)->port();
    }
    RelayService svc = serveRelay(r, table, code, rt.context(), port, true);
    if (svc.http && svc.udp) bound.emplace(std::move(svc));
  }
  ASSERT_TRUE(bound) << "no port free for both TCP and UDP";
  {
    RelayService svc = std::move(*bound);
    bound.reset();
    testwire::Conn c(port);
    c.send("POST /beat HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 4\r\n\r\nno=9");
    auto reply = c.readReply();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ends_with("\r\n\r\n{\"ok\":true}")) << *reply;
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(testwire::udpExchange(port, "ORBIX-WHO-RELAY"), std::nullopt);
    r.setClient(std::make_shared<const std::string>("MZ"), "h", "");
    EXPECT_EQ(testwire::udpExchange(port, "ORBIX-WHO-RELAY"), "ORBIX-RELAY 17654");
    EXPECT_EQ(r.probes, 2u);

    // Taken ports: both services report and the caller runs on.
    RelayService second = serveRelay(r, table, code, rt.context(), port, true);
    EXPECT_FALSE(second.http);
    EXPECT_FALSE(second.udp);
  }
  EXPECT_FALSE(testwire::Conn(port).connected());
  EXPECT_EQ(testwire::udpExchange(port, "ORBIX-WHO-RELAY"), std::nullopt);
}

}  // namespace
}  // namespace counter
