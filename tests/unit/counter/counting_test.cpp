#include "counter/counting.h"

#include <gtest/gtest.h>

namespace counter {
namespace {

using namespace std::chrono_literals;
using app::OnlineCfg;

// The loop over a manual clock, with every outside effect written to `log`.
struct Loop {
  base::ManualClock clock;
  std::vector<std::string> log;
  base::Result<OnlineCfg> answer = base::fail("没有连上云端");
  std::chrono::seconds scanTakes{0};
  // The bridges subscribe in their start order: the air-conditioner bridge
  // (discovery networks, then executor), then home automation.
  app::ConfigChannel channel;
  app::ConfigChannel::Subscription midea = channel.subscribe("midea", [this](const OnlineCfg& c) {
    log.push_back("nets:" + c.mscan);
    log.push_back("eco:" + c.eco);
  });
  app::ConfigChannel::Subscription ha =
      channel.subscribe("ha", [this](const OnlineCfg& c) { log.push_back(c.ha ? "ha:on" : "ha:off"); });
  CountingLoop loop{CountingHooks{
                        .fetch = [this] { return answer; },
                        .scan =
                            [this](const OnlineCfg& c) {
                              log.push_back("scan:" + c.from);
                              clock.advance(scanTakes);
                            },
                        .startTestScan = [this](const OnlineCfg& c) { log.push_back("test:" + c.from); },
                        .startNameScan = [this](const std::string& t) { log.push_back("name:" + t); },
                        .publish = [this](const OnlineCfg& c) { channel.publish(c); },
                    },
                    clock};
  base::SteadyTime start = clock.now();

  // Runs every step that is due now; returns what they logged.
  std::vector<std::string> run() {
    log.clear();
    while (loop.step()) {
    }
    return log;
  }
  std::vector<std::string> at(std::chrono::seconds sinceStart) {
    clock.advance(start + sinceStart - clock.now());
    return run();
  }
};

OnlineCfg pinging(std::int64_t every, std::string from = "10.0.0.1") {
  return {.mode = "ping", .from = std::move(from), .to = "10.0.0.9", .every = every};
}

using Log = std::vector<std::string>;

TEST(CountingLoop, RefreshAtOnceThenBridgesInOrderAndTheFirstScanOneIntervalLater) {
  Loop l;
  auto cfg = pinging(30);
  cfg.mscan = "10.0.0.0/24";
  cfg.eco = "midea";
  cfg.ha = true;
  l.answer = cfg;
  EXPECT_EQ(l.run(), (Log{"nets:10.0.0.0/24", "eco:midea", "ha:on"}));
  EXPECT_EQ(l.loop.nextWake(), l.start + 30s);
  EXPECT_EQ(l.at(29s), Log{});
  EXPECT_EQ(l.at(30s), Log{"scan:10.0.0.1"});

  // A failed refresh keeps configuration, ticker and bridges as they were.
  l.answer = base::fail("超时");
  EXPECT_EQ(l.at(60s), Log{"scan:10.0.0.1"});
  EXPECT_EQ(l.loop.config(), cfg);
  EXPECT_EQ(l.at(90s), Log{"scan:10.0.0.1"});

  // The bridges are called on every successful fetch, changed or not.
  l.answer = cfg;
  EXPECT_EQ(l.at(120s), (Log{"nets:10.0.0.0/24", "eco:midea", "ha:on", "scan:10.0.0.1"}));
}

TEST(CountingLoop, WithoutAnyConfigurationNothingHappens) {
  Loop l;
  EXPECT_EQ(l.run(), Log{});
  EXPECT_EQ(l.at(600s), Log{});
  EXPECT_EQ(l.loop.config(), OnlineCfg{});
  EXPECT_FALSE(l.loop.schedule().scanInterval());
}

TEST(CountingLoop, OnlyANewNonEmptyTokenStartsANameScan) {
  Loop l;
  Log names;
  int minute = 0;
  for (const char* token : {"A", "A", "B", "", "A", "A"}) {
    l.answer = OnlineCfg{.namescan = token};
    for (auto& e : l.at(std::chrono::minutes(minute++)))
      if (e.starts_with("name:")) names.push_back(e);
  }
  EXPECT_EQ(names, (Log{"name:A", "name:B", "name:A"}));
}

TEST(CountingLoop, EveryFetchCarryingTestStartsOneExtraScan) {
  Loop l;
  auto cfg = pinging(0, "10.0.0.7");
  cfg.mode = "off";
  cfg.test = true;
  l.answer = cfg;
  Log seen;
  for (int minute = 0; minute < 3; ++minute)
    for (auto& e : l.at(std::chrono::minutes(minute))) seen.push_back(e);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "test:10.0.0.7"), 3);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "scan:10.0.0.7"), 0);
}

TEST(CountingLoop, TickerIsKeptReplacedOrStopped) {
  Loop l;
  l.answer = pinging(30);
  l.at(0s);
  l.at(10s);
  l.answer = pinging(30);
  // The ticker started at 0 s is kept: its ticks stay at 30, 60, 90 ...
  EXPECT_EQ(l.at(60s), (Log{"nets:", "eco:", "ha:off", "scan:10.0.0.1"}));
  EXPECT_EQ(l.loop.nextWake(), l.start + 90s);

  l.answer = pinging(45);
  l.clock.advance(5s);  // 65 s: the refresh ticker stays on whole minutes
  EXPECT_EQ(l.run(), Log{});
  // At 120 s the refresh and the old ticker's tick are both due: the refresh
  // goes first and replaces the ticker, whose pending tick goes with it.
  EXPECT_EQ(l.at(120s), (Log{"nets:", "eco:", "ha:off"}));
  EXPECT_EQ(l.loop.nextWake(), l.start + 165s);  // one interval after the replacement
  EXPECT_EQ(l.at(165s), Log{"scan:10.0.0.1"});

  l.answer = OnlineCfg{.mode = "ping", .from = "", .fallback = true};
  EXPECT_EQ(l.at(180s), (Log{"nets:", "eco:", "ha:off"}));
  EXPECT_FALSE(l.loop.schedule().scanInterval());
  EXPECT_EQ(l.at(230s), Log{});
  EXPECT_EQ(l.loop.nextWake(), l.start + 240s);
}

TEST(CountingLoop, ALongScanLeavesOnePendingTickOfEachKind) {
  Loop l;
  l.answer = pinging(10);
  l.at(0s);
  l.scanTakes = 75s;
  l.clock.advance(10s);
  l.log.clear();
  ASSERT_TRUE(l.loop.step());  // the scan runs from 10 s to 85 s
  EXPECT_EQ(l.log, Log{"scan:10.0.0.1"});
  EXPECT_EQ(l.clock.now(), l.start + 85s);
  l.scanTakes = 0s;
  // Scan ticks at 20 ... 80 and the refresh tick at 60 fell due meanwhile:
  // exactly one of each is left, the refresh first.
  EXPECT_EQ(l.run(), (Log{"nets:", "eco:", "ha:off", "scan:10.0.0.1"}));
  EXPECT_EQ(l.loop.nextWake(), l.start + 90s);
}

}  // namespace
}  // namespace counter

