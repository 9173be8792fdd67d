#include "base/json.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Json, DumpNeverThrowsOnInvalidUtf8) {
  json j = {{"name", std::string("bad\xFF")}};
  EXPECT_EQ(dumpJson(j), "{\"name\":\"bad\xEF\xBF\xBD\"}");
}

TEST(Json, SortedAndOrderedBodies) {
  json sorted;
  sorted["ver"] = "1";
  sorted["alive"] = nullptr;
  sorted["code"] = "c";
  EXPECT_EQ(dumpJson(sorted), R"({"alive":null,"code":"c","ver":"1"})");
  ordered_json rec;
  rec["no"] = "1";
  rec["host"] = "h";
  rec["fixed"] = false;
  EXPECT_EQ(dumpJson(rec), R"({"no":"1","host":"h","fixed":false})");
}

TEST(Json, FirstValueIgnoresTrailingData) {
  auto j = parseFirstJson(R"({"mode":"ping"} trailing garbage)");
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["mode"], "ping");
  EXPECT_FALSE(parseFirstJson("   "));
  EXPECT_FALSE(parseFirstJson("{\"a\":"));
  EXPECT_FALSE(parseJson(R"({"a":1} x)"));
}

TEST(Json, LenientTakeSkipsWrongTypes) {
  json j = json::parse(R"({"s":"x","n":5,"big":18446744073709551615,"f":1.5,"b":true,
                          "arr":["a",1,"b"],"wrong":{"x":1}})");
  std::string s = "keep";
  std::int64_t n = -1;
  bool b = false;
  std::vector<std::string> arr;
  EXPECT_TRUE(take(j, "s", s));
  EXPECT_EQ(s, "x");
  EXPECT_FALSE(take(j, "n", s));  // number into string: skipped
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(take(j, "n", n));
  EXPECT_EQ(n, 5);
  EXPECT_FALSE(take(j, "big", n));  // does not fit
  EXPECT_FALSE(take(j, "f", n));    // not an integer
  EXPECT_EQ(n, 5);
  EXPECT_FALSE(take(j, "missing", b));
  EXPECT_TRUE(take(j, "b", b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(take(j, "arr", arr));
  EXPECT_EQ(arr, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(take(j, "wrong", arr));
  EXPECT_FALSE(take(json::array(), "s", s));
}

}  // namespace
}  // namespace base
