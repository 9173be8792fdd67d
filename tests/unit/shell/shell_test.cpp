#include <gtest/gtest.h>

#include "shell/autostart.h"
#include "shell/instance.h"

namespace shell {
namespace {

TEST(Autostart, StoredValueMatchesTrimmedIgnoringCase) {
  const std::string cmd = "\"/opt/Kelvo/halvard-counter\"";
  EXPECT_TRUE(autostartMatches(cmd, cmd));
  EXPECT_TRUE(autostartMatches("  \"/OPT/kelvo/HALVARD-COUNTER\" \t", cmd));
  EXPECT_FALSE(autostartMatches("\"/old/place/halvard-counter\"", cmd));
  EXPECT_FALSE(autostartMatches("/opt/Kelvo/halvard-counter", cmd));  // unquoted: a different command
  EXPECT_FALSE(autostartMatches(std::nullopt, cmd));
}

TEST(SingleInstance, RetriesNineTimesFourHundredMsApart) {
  int attempts = 0;
  std::vector<std::chrono::milliseconds> pauses;
  auto busy = [&] {
    ++attempts;
    return platform::Singleton::Exists;
  };
  EXPECT_EQ(takeSingleInstance(busy, [&](auto d) { pauses.push_back(d); }), Instance::Another);
  EXPECT_EQ(attempts, 9);
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(8, std::chrono::milliseconds(400)));

  // The old instance goes away during the retries: start normally.
  attempts = 0;
  auto goesAway = [&] { return ++attempts < 4 ? platform::Singleton::Exists : platform::Singleton::Acquired; };
  EXPECT_EQ(takeSingleInstance(goesAway, [](auto) {}), Instance::First);
  EXPECT_EQ(attempts, 4);

  // A lock that cannot be had is a failure, never "no other instance", also
  // when it fails after another instance was seen.
  EXPECT_EQ(takeSingleInstance([] { return platform::Singleton::Failed; }, [](auto) {}), Instance::Failed);
  attempts = 0;
  auto thenFails = [&] { return ++attempts < 3 ? platform::Singleton::Exists : platform::Singleton::Failed; };
  EXPECT_EQ(takeSingleInstance(thenFails, [](auto) {}), Instance::Failed);
  EXPECT_EQ(attempts, 3);
}

}  // namespace
}  // namespace shell
