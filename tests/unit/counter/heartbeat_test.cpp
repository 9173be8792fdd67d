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
  testenv::TempDir dir;
  for (auto& c : cases) {
    BeatTable table;
    app::CafeCode code(dir.path());
    net::ServerResponse resp;
    handleBeat(table, code, c.req, resp);
    EXPECT_EQ(resp.status, c.status) << c.what;
    if (c.status == 400) {
      EXPECT_EQ(resp.bodyView(), "no\n") << c.what;
      EXPECT_EQ(table.size(), 0u) << c.what;
    } else {
      EXPECT_EQ(resp.bodyView(), R"({"ok":true})") << c.what;
      EXPECT_EQ(resp.headers.at(0).value, "application/json") << c.what;
      auto fresh = table.takeFresh();
      ASSERT_EQ(fresh.size(), 1u) << c.what;
      EXPECT_EQ(fresh[0].no, c.seat) << c.what;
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
  testenv::TempDir dir;
  base::ManualClock clock;
  BeatTable table(clock);
  app::CafeCode code(dir.path());
  net::ServerResponse r1, r2;
  handleBeat(table, code, beat("POST", "no=1&code=CAFE"), r1);
  handleBeat(table, code, beat("POST", "no=2&code="), r2);
  EXPECT_EQ(code.heartbeatCode(), "CAFE") << "an empty code keeps the one heard before";
  for (std::size_t i = table.size(); i < BeatTable::kMaxSeats; ++i) table.record({.no = "s" + std::to_string(i)});
  net::ServerResponse full;
  handleBeat(table, code, beat("POST", "no=newcomer"), full);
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

class FakeClient final : public platform::HttpClient {
 public:
  int status = 200;
  std::vector<platform::HttpRequest> sent;
  base::Result<platform::HttpResponse> send(const platform::HttpRequest& req) override {
    sent.push_back(req);
    platform::HttpResponse r;
    r.status = status;
    return r;
  }
  base::Result<platform::DownloadResult> download(const platform::HttpRequest&, const std::filesystem::path&, bool,
                                           const platform::Progress&) override {
    return base::fail("unused");
  }
};

TEST(Heartbeat, BatchNeedsAHeartbeatCodeButPostsTheEffectiveCode) {
  testenv::TempDir dir;
  base::ManualClock clock;
  BeatTable table(clock);
  auto client = std::make_shared<FakeClient>();
  const app::Cloud cloud("http://127.0.0.1:9", client);
  app::CafeCode code(dir.path());
  app::saveCafeCodeFile(dir.path(), "FILE-CODE");

  table.record({.no = "1"});
  EXPECT_FALSE(sendBatch(cloud, table, code, {})) << "no heartbeat carried a code yet";
  EXPECT_TRUE(client->sent.empty());

  table.record({.no = "2"});
  code.noteHeartbeatCode("LAN-CODE");
  EXPECT_TRUE(sendBatch(cloud, table, code, {}));
  ASSERT_EQ(client->sent.size(), 1u);
  const auto& req = client->sent[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "http://127.0.0.1:9/c/batch");
  EXPECT_EQ(req.timeout, std::chrono::seconds(20));
  auto body = base::parseJson(req.body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["code"], "FILE-CODE") << "the console's code wins over the LAN's";
  EXPECT_EQ((*body)["machines"].size(), 2u);

  std::filesystem::remove(dir / app::kCafeCodeFile);
  EXPECT_TRUE(sendBatch(cloud, table, code, {}));
  EXPECT_EQ(base::parseJson(client->sent[1].body)->at("code"), "LAN-CODE");

  // Seats stay in every batch until their heartbeat is over 16 s old.
  clock.advance(std::chrono::seconds(17));
  table.record({.no = "3"});
  client->status = 500;
  EXPECT_TRUE(sendBatch(cloud, table, code, {}));
  auto last = base::parseJson(client->sent[2].body);
  ASSERT_EQ(last->at("machines").size(), 1u);
  EXPECT_EQ(last->at("machines")[0]["no"], "3");
  clock.advance(std::chrono::seconds(17));
  EXPECT_FALSE(sendBatch(cloud, table, code, {})) << "nothing fresh: nothing sent";
  EXPECT_EQ(client->sent.size(), 3u);
}

TEST(Heartbeat, BlankHeartbeatCodeAndNoFileCodeSendsNothing) {
  testenv::TempDir dir;
  BeatTable table;
  auto client = std::make_shared<FakeClient>();
  const app::Cloud cloud("http://127.0.0.1:9", client);
  app::CafeCode code(dir.path());
  table.record({.no = "1"});
  code.noteHeartbeatCode("  ");
  EXPECT_FALSE(sendBatch(cloud, table, code, {}));
  EXPECT_TRUE(client->sent.empty());
}

}  // namespace
}  // namespace counter
