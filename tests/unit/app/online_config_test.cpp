#include "app/online_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace app {
namespace {

TEST(OnlineCfg, DecodesEveryMemberOfTheFirstValue) {
  auto c = decodeOnlineCfg(R"({"ok":true,"mode":"ping","from":"10.0.0.1","to":"10.0.0.9","prefix":"10.0.0",
      "every":30,"test":true,"eco":"midea","mscan":"10.0.0.0/24","namescan":"T1","ha":true,"fallback":true,
      "ips":["10.0.0.5"],"unknown":{"x":1}} {"mode":"second value ignored"})");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(*c, (OnlineCfg{.ok = true,
                           .mode = "ping",
                           .from = "10.0.0.1",
                           .to = "10.0.0.9",
                           .prefix = "10.0.0",
                           .every = 30,
                           .test = true,
                           .eco = "midea",
                           .mscan = "10.0.0.0/24",
                           .namescan = "T1",
                           .ha = true,
                           .fallback = true,
                           .ips = {"10.0.0.5"}}));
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

TEST(ConfigChannel, ListenersRunInSubscriptionOrderAndLateOnesGetTheLatest) {
  ConfigChannel ch;
  std::vector<std::string> calls;
  auto a = ch.subscribe("a", [&](const OnlineCfg& c) { calls.push_back("a:" + c.eco); });
  ch.publish({.eco = "midea"});
  auto b = ch.subscribe("b", [&](const OnlineCfg& c) { calls.push_back("b:" + c.eco); });
  auto bad = ch.subscribe("bad", [](const OnlineCfg&) { throw std::runtime_error("listener fault"); });
  ch.publish({.eco = "off"});
  EXPECT_EQ(calls, (std::vector<std::string>{"a:midea", "b:midea", "a:off", "b:off"}));
  a.reset();
  ch.publish({.eco = "x"});
  EXPECT_EQ(calls.back(), "b:x");
  EXPECT_EQ(ch.latest()->eco, "x");
}

TEST(ConfigChannel, UnsubscribingWaitsForACallInProgress) {
  ConfigChannel ch;
  std::atomic<bool> inside{false}, release{false};
  auto state = std::make_unique<int>(0);
  auto sub = ch.subscribe("slow", [&, p = state.get()](const OnlineCfg&) {
    inside = true;
    while (!release) std::this_thread::yield();
    ++*p;
  });
  std::thread publisher([&] { ch.publish({}); });
  while (!inside) std::this_thread::yield();
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release = true;
  });
  sub.reset();  // must not return while the listener still runs
  EXPECT_EQ(*state, 1);
  state.reset();  // under ASan a listener still running would now touch freed memory
  publisher.join();
  releaser.join();
}

}  // namespace
}  // namespace app
