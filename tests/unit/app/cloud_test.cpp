#include "app/cloud.h"

#include <gtest/gtest.h>

namespace app {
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
      {"", false, "http://plain.example", ""},                       // built-in must be https
      {"ftp://x", true, "https://cloud.example", ""},
      {"http://host/path", true, "", ""},  // an origin, not a page
      {"", false, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseCloudBase(c.env, c.envSet, c.built), c.want) << c.env << " | " << c.built;
}

}  // namespace
}  // namespace app
