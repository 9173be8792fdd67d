// Remote view's plain pieces: the PC's answer kept exact, icons taken out and
// hashed, the gzip+Base64 result, the target checks and the error texts.
#include "desk/rpc.h"

#include <gtest/gtest.h>

#include "base/gzip.h"
#include "base/strings.h"

namespace desk {
namespace {

using J = base::ordered_json;

TEST(DeskRpcAnswer, NumbersAndOrderSurviveExactly) {
  const std::string rows[] = {
      R"({"size":12345678901234567890,"ratio":1.10,"tiny":1e-7,"neg":-0.50,"big":-9223372036854775808})",
      R"({"z":1,"a":[true,false,null,"x\"y\\u0000",{}],"m":[],"u":18446744073709551615})",
      R"([1.0,2.50e+3,340282366920938463463374607431768211456])",
      R"("just a string")",
      R"(7)",
  };
  for (const auto& text : rows) {
    auto v = parseExact(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(marshalExact(*v), text == rows[1] ? R"({"z":1,"a":[true,false,null,"x\"y\\u0000",{}],"m":[],"u":18446744073709551615})" : text);
  }
  // Whitespace goes, the members stay in their order; a repeated member
  // keeps its first place and its last value.
  auto v = parseExact(" { \"b\" : 2 ,\n \"a\" : [ 1.25 ], \"b\": 3.0 } ");
  ASSERT_TRUE(v);
  EXPECT_EQ(marshalExact(*v), R"({"b":3.0,"a":[1.25]})");

  // A directory of 200,000 entries in one object: members are found by
  // index, not by walking the ones before.
  std::string big = "{";
  for (int i = 0; i < 200000; ++i) big += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
  big += "}";
  v = parseExact(big);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 200000u);
  EXPECT_EQ(marshalExact(*v), big);
}

TEST(DeskRpcAnswer, RefusesWhatIsNotOneJsonValue) {
  const std::string bad[] = {"", "   ", "{", "[1,]", "nul", "{} x", "{\"a\":1}{}", "<html>", "{\"a\":01}", "\"\xff\""};
  for (const auto& text : bad) EXPECT_FALSE(parseExact(text)) << text;
  // Nesting: as deep as any answer goes, but not without end.
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parseExact(nested(kMaxAnswerDepth)));
  EXPECT_FALSE(parseExact(nested(kMaxAnswerDepth + 1)));
  EXPECT_FALSE(parseExact(nested(200000)));
}

TEST(DeskRpcIcons, TakenOutHashedAndStoredOnce) {
  std::string png1 = "\x89PNG\r\n\x1a\n-one", png2 = "\x89PNG\r\n\x1a\n-two";
  std::string b1 = base::base64Encode(png1), b2 = base::base64Encode(png2);
  auto v = parseExact(R"({
    "path": "C:\\",
    "entries": [{"name":"a","icon":")" + b1 + R"("}, {"name":"b","icon":"***"}, {"name":"c","icon":""},
                {"name":"d","icon":5}, "loose", {"name":"e","size":1.50}],
    "apps": [{"name":"x","icon":")" + b2 + R"(","v":"1"}, {"name":"y","icon":")" + b1 + R"("}],
    "items": {"icon":")" + b1 + R"("},
    "windows": [{"title":"w","icon":")" + b2 + R"("}]
  })");
  ASSERT_TRUE(v);
  IconStore icons = stripIcons(*v);
  ASSERT_EQ(icons.size(), 2u);
  std::string h1 = iconHash(png1), h2 = iconHash(png2);
  EXPECT_EQ(icons.at(h1), png1);
  EXPECT_EQ(icons.at(h2), png2);
  EXPECT_EQ(marshalExact(*v),
            R"({"path":"C:\\","entries":[{"name":"a","icon_hash":")" + h1 +
                R"("},{"name":"b"},{"name":"c","icon":""},{"name":"d","icon":5},"loose",{"name":"e","size":1.50}],)"
                R"("apps":[{"name":"x","v":"1","icon_hash":")" +
                h2 + R"("},{"name":"y","icon_hash":")" + h1 + R"("}],"items":{"icon":")" + b1 +
                R"("},"windows":[{"title":"w","icon":")" + b2 + R"("}]})");
  // The first 16 bytes of SHA-256, in lower-case hex.
  EXPECT_EQ(iconHash("abc"), "ba7816bf8f01cfea414140de5dae2223");

  J notObject = J::array({J::object({{"icon", b1}})});
  EXPECT_TRUE(stripIcons(notObject).empty());
}

TEST(DeskRpcResult, GzipBase64RoundTripAtBestCompression) {
  std::string text = R"({"entries":[)";
  for (int i = 0; i < 5000; ++i) text += (i ? "," : "") + std::string(R"({"name":"文件)") + std::to_string(i) + R"(","size":1.10})";
  text += "]}";
  auto v = parseExact(text);
  ASSERT_TRUE(v);
  auto data = gzipJSON(*v);
  ASSERT_TRUE(data);
  auto gz = base::base64Decode(*data);
  ASSERT_TRUE(gz);
  ASSERT_GT(gz->size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
  EXPECT_EQ(static_cast<unsigned char>((*gz)[8]), 2) << "the header's flag for the slowest, best compression";
  EXPECT_EQ(base::gunzip(*gz, 64 << 20), text);
  EXPECT_LT(gz->size(), text.size() / 5);
}

TEST(DeskRpcTarget, OnlyAddressLiteralsAndRealPorts) {
  struct Row {
    std::string addr;
    std::int64_t port;
    std::string kind, path;
    std::optional<std::string> url;
  } rows[] = {
      {"192.168.1.23", 18902, "apps", "", "http://192.168.1.23:18902/agent/apps"},
      {"192.168.1.23", 1, "ls", R"(C:\Users\网吧 A&B=1?#)",
       "http://192.168.1.23:1/agent/ls?path=C%3A%5CUsers%5C%E7%BD%91%E5%90%A7+A%26B%3D1%3F%23"},
      {"fe80::1", 65535, "log", "", "http://[fe80::1]:65535/agent/log"},
      {"::ffff:10.0.0.2", 80, "net", "", "http://10.0.0.2:80/agent/net"},
      {"pc-07.lan", 18902, "apps", "", std::nullopt},
      {"", 18902, "apps", "", std::nullopt},
      {"10.0.0.2 ", 18902, "apps", "", std::nullopt},
      {"10.0.0.2/evil", 18902, "apps", "", std::nullopt},
      {"fe80::1%eth0", 18902, "apps", "", std::nullopt},
      {"10.0.0.2", 0, "apps", "", std::nullopt},
      {"10.0.0.2", -5, "apps", "", std::nullopt},
      {"10.0.0.2", 65536, "apps", "", std::nullopt},
      {"10.0.0.2", std::int64_t{1} << 40, "apps", "", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(agentURL(r.addr, r.port, r.kind, r.path), r.url) << r.addr << " " << r.port;
}

TEST(DeskRpcTarget, LimitsAndFailureTexts) {
  EXPECT_EQ(agentLimit("log"), std::chrono::seconds(45));
  EXPECT_EQ(agentLimit("net"), std::chrono::seconds(25));
  for (const char* k : {"ls", "apps", "desktop", "windows"}) EXPECT_EQ(agentLimit(k), std::chrono::seconds(15)) << k;
  for (const char* k : {"", "LS", "exec", "ls "}) EXPECT_FALSE(agentLimit(k)) << k;

  const std::string oldBrowse = "客户端版本过旧，不支持浏览（请先更新客户端）";
  struct Row {
    std::string kind;
    int status;
    std::string body, want;
  } rows[] = {
      {"log", 404, "", "客户端版本过旧，不支持提取日志（请先更新客户端）"},
      {"net", 404, R"({"error":"目录不存在"})", "客户端版本过旧，不支持查看网络连接（请先更新到 1.9.33 以上）"},
      {"apps", 404, "not found", oldBrowse},
      {"ls", 404, R"({"error":"未找到"})", oldBrowse},
      {"ls", 404, R"({"error":"目录不存在：D:\\x"})", "目录不存在：D:\\x"},
      {"ls", 404, "", "HTTP 404"},
      {"apps", 403, R"({"error":"只接受吧台的请求"})", "客户端拒绝了吧台的请求（吧台地址与客户端记录的不一致）"},
      {"apps", 403, R"({"error":"禁止"})", "禁止"},
      {"ls", 503, R"({"error":"x"})", "客户端正忙，请稍后再试"},
      {"log", 504, "", "客户端提取日志超时，请稍后再试"},
      {"ls", 504, R"({"error":"网关超时"})", "网关超时"},
      {"windows", 500, "<html>oops</html>", "<html>oops</html>"},
  };
  for (const auto& r : rows) EXPECT_EQ(agentFailure(r.kind, r.status, r.body), r.want) << r.kind << " " << r.status;
}

}  // namespace
}  // namespace desk
