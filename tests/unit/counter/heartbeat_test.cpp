#include "counter/heartbeat.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/json.h"
#include "test_env.h"

namespace counter {
namespace {

net::ServerRequest beat(std::string method, std::string body, std::string ctype = "application/x-www-form-urlencoded",
                        std::string query = "") {
  net::ServerRequest r;
  r.method = std::move(method);
  r.path = "/beat";
  r.query = std::move(query);
  r.target = r.path + (r.query.empty() ? "" : "?" + r.query);
  if (!ctype.empty()) r.headers.push_back({"Content-Type", std::move(ctype)});
  r.body = std::move(body);
  return r;
}

TEST(Heartbeat, RepliesAndRecordsByTheBodyFormOnly) {
  const std::string multipart =
      "--b\r\nContent-Disposition: form-data; name=\"no\"\r\n\r\n21\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"up\"; filename=\"big.bin\"\r\n\r\n" + std::string(30000, 'F') +
      "\r\n--b--\r\n";
  struct Case {
    const char* what;
    net::ServerRequest req;
    int status;
    std::string seat;  // stored seat, "" for none
  } cases[] = {
      {"urlencoded POST", beat("POST", "no=12&host=pc12"), 200, "12"},
      {"PUT", beat("PUT", "no=13"), 200, "13"},
      {"PATCH", beat("PATCH", "no=14"), 200, "14"},
      {"multipart with a file part", beat("POST", multipart, "multipart/form-data; boundary=b"), 200, "21"},
      {"GET with query fields", beat("GET", "", "", "no=15&host=x"), 400, ""},
      {"POST with query fields only", beat("POST", "", "application/x-www-form-urlencoded", "no=16"), 400, ""},
      {"DELETE with a body", beat("DELETE", "no=17"), 400, ""},
      {"empty seat", beat("POST", "no=&host=x"), 400, ""},
      {"no content type", beat("POST", "no=18", ""), 400, ""},
      {"broken multipart", beat("POST", "--b\r\nno", "multipart/form-data; boundary=b"), 400, ""},
      {"seat over 128 bytes", beat("POST", "no=" + std::string(129, '9')), 400, ""},
      {"seat of 128 bytes", beat("POST", "no=" + std::string(128, '8')), 200, std::string(128, '8')},
  };
  for (auto& c : cases) {
    BeatTable table;
    net::ServerResponse resp;
    handleBeat(table, c.req, resp);
    EXPECT_EQ(resp.status, c.status) << c.what;
    if (c.status == 400) {
      EXPECT_EQ(resp.bodyView(), "no\n") << c.what;
      EXPECT_EQ(table.size(), 0u) << c.what;
    } else {
      EXPECT_EQ(resp.bodyView(), R"({"ok":true})") << c.what;
      EXPECT_EQ(resp.headers.at(0).value, "application/json") << c.what;
      auto b = table.takeFresh();
      ASSERT_EQ(b.machines.size(), 1u) << c.what;
      EXPECT_EQ(b.machines[0].no, c.seat) << c.what;
    }
  }
}

TEST(Heartbeat, FieldRules) {
  struct Case {
    std::string body;
    bool fixed;
    std::optional<std::string> g;
    std::string host;
    std::string code;
  } cases[] = {
      {"no=1&fixed=1", true, std::nullopt, "", ""},
      {"no=1&fixed=true", false, std::nullopt, "", ""},
      {"no=1&fixed=1&fixed=0", true, std::nullopt, "", ""},  // the first value counts
      {"no=1&g=", false, "", "", ""},
      {"no=1&g", false, "", "", ""},
      {"no=1&g=" + std::string(80, 'g'), false, std::string(80, 'g'), "", ""},
      {"no=1&g=" + std::string(81, 'g'), false, "", "", ""},
      {"no=1&host=" + std::string(128, 'h'), false, std::nullopt, std::string(128, 'h'), ""},
      {"no=1&host=" + std::string(129, 'h'), false, std::nullopt, "", ""},
      {"no=1&code=C-1", false, std::nullopt, "", "C-1"},
      {"no=1&code=" + std::string(129, 'c'), false, std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    auto form = net::parseUrlEncoded(c.body);
    ASSERT_TRUE(form);
    auto b = beatFromForm(*form);
    ASSERT_TRUE(b) << c.body;
    EXPECT_EQ(b->rec.fixed, c.fixed) << c.body;
    EXPECT_EQ(b->rec.g, c.g) << c.body;
    EXPECT_EQ(b->rec.host, c.host) << c.body;
    EXPECT_EQ(b->code, c.code) << c.body;
  }
}

TEST(Heartbeat, CodeComesFromHeartbeatsAndFullTableStillSaysOk) {
  base::ManualClock clock;
  BeatTable table(clock);
  net::ServerResponse r1, r2;
  handleBeat(table, beat("POST", "no=1&code=CAFE"), r1);
  handleBeat(table, beat("POST", "no=2&code="), r2);
  EXPECT_EQ(table.code(), "CAFE");
  for (std::size_t i = table.size(); i < BeatTable::kMaxSeats; ++i) table.record({.no = "s" + std::to_string(i)}, "");
  net::ServerResponse full;
  handleBeat(table, beat("POST", "no=newcomer"), full);
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.bodyView(), R"({"ok":true})");
  EXPECT_EQ(table.size(), BeatTable::kMaxSeats);
}

TEST(Heartbeat, BatchBodyKeysAndRecordFieldOrder) {
  std::vector<BeatRec> m = {{.no = "12", .host = "pc", .ipno = "7", .ip = "10.0.0.7", .fixed = true, .g = "x\"y"},
                            {.no = "13", .host = "", .ipno = "", .ip = "", .fixed = false, .g = std::nullopt}};
  EXPECT_EQ(batchBody("CAFE", m),
            R"({"code":"CAFE","machines":[{"no":"12","host":"pc","ipno":"7","ip":"10.0.0.7","fixed":true,"g":"x\"y"},)"
            R"({"no":"13","host":"","ipno":"","ip":"","fixed":false}],"ver":"1.7.14"})");
}

class FakeClient final : public net::HttpClient {
 public:
  int status = 200;
  std::vector<net::HttpRequest> sent;
  base::Result<net::HttpResponse> send(const net::HttpRequest& req) override {
    sent.push_back(req);
    net::HttpResponse r;
    r.status = status;
    return r;
  }
  base::Result<net::DownloadResult> download(const net::HttpRequest&, const std::filesystem::path&, bool,
                                           const net::Progress&) override {
    return base::fail("unused");
  }
};

TEST(Heartbeat, BatchNeedsAHeartbeatCodeButPostsTheEffectiveCode) {
  testenv::ScopedEnv cloud("ORBIX_CLOUD_URL", "http://127.0.0.1:9");
  base::ManualClock clock;
  BeatTable table(clock);
  FakeClient client;

  table.record({.no = "1"}, "");
  EXPECT_FALSE(sendBatch(client, table, "FILE-CODE", {})) << "no heartbeat carried a code yet";
  EXPECT_TRUE(client.sent.empty());

  table.record({.no = "2"}, "LAN-CODE");
  EXPECT_TRUE(sendBatch(client, table, "FILE-CODE", {}));
  ASSERT_EQ(client.sent.size(), 1u);
  const auto& req = client.sent[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_TRUE(req.url.ends_with("/c/batch")) << req.url;
  EXPECT_EQ(req.timeout, std::chrono::seconds(20));
  auto body = base::parseJson(req.body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["code"], "FILE-CODE") << "the console's code wins over the LAN's";
  EXPECT_EQ((*body)["machines"].size(), 2u);

  EXPECT_TRUE(sendBatch(client, table, "", {}));
  EXPECT_EQ(base::parseJson(client.sent[1].body)->at("code"), "LAN-CODE");

  // Seats stay in every batch until their heartbeat is over 16 s old.
  clock.advance(std::chrono::seconds(17));
  table.record({.no = "3"}, "");
  client.status = 500;
  EXPECT_TRUE(sendBatch(client, table, "", {}));
  auto last = base::parseJson(client.sent[2].body);
  ASSERT_EQ(last->at("machines").size(), 1u);
  EXPECT_EQ(last->at("machines")[0]["no"], "3");
  clock.advance(std::chrono::seconds(17));
  EXPECT_FALSE(sendBatch(client, table, "", {})) << "nothing fresh: nothing sent";
  EXPECT_EQ(client.sent.size(), 3u);
}

TEST(Heartbeat, BlankHeartbeatCodeAndNoFileCodeSendsNothing) {
  testenv::ScopedEnv cloud("ORBIX_CLOUD_URL", "http://127.0.0.1:9");
  BeatTable table;
  FakeClient client;
  table.record({.no = "1"}, "  ");
  EXPECT_FALSE(sendBatch(client, table, "", {}));
  EXPECT_TRUE(client.sent.empty());
}

}  // namespace
}  // namespace counter
