#include "counter/onlinecfg.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "counter/counting.h"

namespace counter {
namespace {

using app::OnlineCfg;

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
