#include "counter/onlinecfg.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "counter/pingloop.h"

namespace counter {
namespace {

TEST(OnlineCfg, DecodesEveryMemberOfTheFirstValue) {
  auto c = decodeOnlineCfg(R"({"ok":true,"mode":"ping","from":"10.0.0.1","to":"10.0.0.9","prefix":"10.0.0",
      "every":30,"test":true,"eco":"midea","mscan":"10.0.0.0/24","namescan":"T1","ha":true,"fallback":true,
      "ips":["10.0.0.5"],"unknown":{"x":1}} {"mode":"second value ignored"})");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(*c, (OnlineCfg{.ok = true, .mode = "ping", .from = "10.0.0.1", .to = "10.0.0.9", .prefix = "10.0.0",
                           .every = 30, .test = true, .eco = "midea", .mscan = "10.0.0.0/24", .namescan = "T1",
                           .ha = true, .fallback = true, .ips = {"10.0.0.5"}}));
}

TEST(OnlineCfg, MembersOfTheWrongTypeKeepTheirZeroValue) {
  auto c = decodeOnlineCfg(R"({"mode":"ping","from":7,"to":"10.0.0.9","every":"30","test":"yes","ha":1,
      "fallback":null,"ips":["10.0.0.5",3,null,"10.0.0.6"],"namescan":["T"]})");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (OnlineCfg{.mode = "ping", .to = "10.0.0.9", .ips = {"10.0.0.5", "10.0.0.6"}}));
  for (const char* body : {R"({"every":30.5})", R"({"every":18446744073709551616})", R"({"every":true})"}) {
    auto c2 = decodeOnlineCfg(body);
    ASSERT_TRUE(c2) << body;
    EXPECT_EQ(c2->every, 0) << body;
  }
}

TEST(OnlineCfg, BodiesThatAreNoObjectFail) {
  for (const char* body : {"", "<html>502</html>", "null", "[1,2]", "\"ping\"", "{\"mode\":"})
    EXPECT_FALSE(decodeOnlineCfg(body)) << body;
}

TEST(OnlineCfg, RequestPathKeepsItsParameterOrderAndEscaping) {
  EXPECT_EQ(configPath("A B&c", {}, ""), "/c/config?code=A+B%26c");
  EXPECT_EQ(configPath("C1", {"192.168.1.5", "10.0.0.2"}, ""), "/c/config?code=C1&lan=192.168.1.5%2C10.0.0.2");
  EXPECT_EQ(configPath("C1", {}, "下载失败: 404"), "/c/config?code=C1&uerr=%E4%B8%8B%E8%BD%BD%E5%A4%B1%E8%B4%A5%3A+404");
  EXPECT_EQ(configPath("C1", {"10.0.0.2"}, "x"), "/c/config?code=C1&lan=10.0.0.2&uerr=x");
}

TEST(OnlineCfg, ScanIntervalAndScanChoice) {
  using std::chrono::seconds;
  struct Case {
    OnlineCfg cfg;
    std::optional<seconds> every;
    ScanChoice choice;
  };
  std::vector<Case> cases{
      {{.mode = "ping", .from = "10.0.0.1", .to = "10.0.0.9", .every = 0}, seconds(10), ScanChoice::Range},
      {{.mode = "ping", .from = "10.0.0.1", .to = "10.0.0.9", .every = 3}, seconds(10), ScanChoice::Range},
      {{.mode = "ping", .from = "10.0.0.1", .to = "10.0.0.9", .every = -5}, seconds(10), ScanChoice::Range},
      {{.mode = "ping", .from = "10.0.0.1", .to = "10.0.0.9", .every = 5}, seconds(5), ScanChoice::Range},
      {{.mode = "ping", .from = "10.0.0.1", .to = "10.0.0.9", .every = 86401}, seconds(86400), ScanChoice::Range},
      {{.mode = "ping", .from = "10.0.0.1", .every = 30}, seconds(30), ScanChoice::None},
      {{.mode = "ping", .fallback = true}, std::nullopt, ScanChoice::None},
      {{.mode = "ping", .fallback = true, .ips = {"10.0.0.5"}}, seconds(10), ScanChoice::List},
      {{.mode = "ping", .from = "10.0.0.1", .to = "10.0.0.9", .ips = {"10.0.0.5"}}, seconds(10), ScanChoice::Range},
      {{.mode = "Ping", .from = "10.0.0.1", .to = "10.0.0.9"}, std::nullopt, ScanChoice::Range},
      {{.mode = "", .from = "10.0.0.1", .to = "10.0.0.9", .test = true}, std::nullopt, ScanChoice::Range},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(scanInterval(cases[i].cfg), cases[i].every) << "case " << i;
    EXPECT_EQ(chooseScan(cases[i].cfg), cases[i].choice) << "case " << i;
  }
}

TEST(PingReport, SortedKeysAndNullWhenNobodyAnswered) {
  EXPECT_EQ(pingReport({.total = 0}, "C1", false),
            R"({"alive":null,"code":"C1","icmp":0,"tcp":0,"test":false,"total":0,"ver":"1.7.14"})");
  ScanResult r{.alive = {{"10.0.0.9", "tcp"}, {"10.0.0.2", "icmp"}}, .icmp = 1, .tcp = 1, .total = 191};
  EXPECT_EQ(pingReport(r, "店\xff", true),
            R"({"alive":[{"ip":"10.0.0.9","via":"tcp"},{"ip":"10.0.0.2","via":"icmp"}],"code":"店)"
            "\xEF\xBF\xBD"
            R"(",)"
            R"("icmp":1,"tcp":1,"test":true,"total":191,"ver":"1.7.14"})");
}

}  // namespace
}  // namespace counter
