#include "net/url.h"

#include <gtest/gtest.h>

#include "net/ipv4.h"

namespace net {
namespace {

TEST(Url, QueryEscapeMatchesFormEncoding) {
  EXPECT_EQ(queryEscape("192.168.1.5,10.0.0.2"), "192.168.1.5%2C10.0.0.2");
  EXPECT_EQ(queryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(queryEscape("-_.~"), "-_.~");
  EXPECT_EQ(queryUnescape("a+b%26c%3dd"), "a b&c=d");
  EXPECT_FALSE(queryUnescape("bad%2"));
  EXPECT_FALSE(queryUnescape("bad%zz"));
}

TEST(Url, ParseAndResolve) {
  auto p = parseUrl("https://Cloud.Example:8443/a/b?x=1#frag");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "https");
  EXPECT_EQ(p->host, "Cloud.Example");
  EXPECT_EQ(p->port, 8443);
  EXPECT_EQ(p->path, "/a/b");
  EXPECT_EQ(p->query, "x=1");
  EXPECT_EQ(parseUrl("http://[::1]:80/")->host, "::1");
  EXPECT_FALSE(parseUrl("no-scheme"));
  EXPECT_FALSE(parseUrl("http://host:99999/"));
  EXPECT_FALSE(parseUrl("http:///path"));
}

TEST(Ipv4, ParseAndFormat) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"192.168.1.10", 0xC0A8010A},   {"0.0.0.0", 0},           {"255.255.255.255", 0xFFFFFFFF},
      {"::ffff:10.0.0.1", 0x0A000001}, {"256.1.1.1", {}},        {"1.2.3", {}},
      {"1.2.3.4.5", {}},              {"01.2.3.4", {}},          {" 1.2.3.4", {}},
      {"1.2.3.4 ", {}},               {"fe80::1", {}},           {"", {}},
      {"1..3.4", {}},                 {"a.b.c.d", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseIPv4(c.text), c.want) << c.text;
  EXPECT_EQ(formatIPv4(0xC0A8010A), "192.168.1.10");
  const std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3};
  EXPECT_EQ(ipv4FromBytes(mapped), 0x0A010203u);
  const std::uint8_t v6[16] = {0xfe, 0x80};
  EXPECT_FALSE(ipv4FromBytes(v6));
}

}  // namespace
}  // namespace net
