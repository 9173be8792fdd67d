#include <gtest/gtest.h>

#include "shell/autostart.h"
#include "shell/cloud.h"
#include "shell/instance.h"

namespace shell {
namespace {

TEST(CloudBase, EnvironmentOverridesBuildSetting) {
  struct Case {
    const char* env;
    bool envSet;
    const char* built;
    const char* want;
  } cases[] = {
      {"", false, "https://cloud.example", "https://cloud.example"},
      {"", false, "https://cloud.example/", "https://cloud.example"},
      {"http://127.0.0.1:8080", true, "https://cloud.example", "http://127.0.0.1:8080"},
      {"  http://127.0.0.1:8080//  ", true, "", "http://127.0.0.1:8080"},
      {"", true, "https://cloud.example", "https://cloud.example"},  // empty override: build setting
      {"", false, "http://plain.example", ""},                      // built-in must be https
      {"ftp://x", true, "https://cloud.example", ""},
      {"http://host/path", true, "", ""},  // an origin, not a page
      {"", false, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseCloudBase(c.env, c.envSet, c.built), c.want) << c.env << " | " << c.built;
}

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
  EXPECT_TRUE(agentAlreadyRunning(busy, [&](auto d) { pauses.push_back(d); }));
  EXPECT_EQ(attempts, 9);
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(8, std::chrono::milliseconds(400)));

  // The old instance goes away during the retries: start normally.
  attempts = 0;
  auto goesAway = [&] { return ++attempts < 4 ? platform::Singleton::Exists : platform::Singleton::Acquired; };
  EXPECT_FALSE(agentAlreadyRunning(goesAway, [](auto) {}));
  EXPECT_EQ(attempts, 4);

  // A lock that cannot be made at all counts as no other instance.
  EXPECT_FALSE(agentAlreadyRunning([] { return platform::Singleton::Failed; }, [](auto) {}));
}

}  // namespace
}  // namespace shell
