#include "platform/linux/icmp_packet.h"

#include <gtest/gtest.h>

namespace platform::linux_detail {
namespace {

constexpr std::uint32_t kTarget = 0x0A000105;  // 10.0.1.5
constexpr std::uint32_t kRouter = 0x0A0001FE;

std::vector<std::uint8_t> ipHeader(std::uint32_t src, std::uint32_t dst, std::uint8_t proto = 1, std::size_t ihl = 20) {
  std::vector<std::uint8_t> h(ihl, 0);
  h[0] = static_cast<std::uint8_t>(0x40 | (ihl / 4));
  h[9] = proto;
  for (int i = 0; i < 4; ++i) {
    h[12 + i] = static_cast<std::uint8_t>(src >> (24 - 8 * i));
    h[16 + i] = static_cast<std::uint8_t>(dst >> (24 - 8 * i));
  }
  return h;
}

std::vector<std::uint8_t> cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::uint8_t> echoReply(std::uint16_t id, std::uint16_t seq, std::string_view payload) {
  auto p = echoRequest(id, seq, payload);
  p[0] = 0;
  return p;
}

std::vector<std::uint8_t> icmpError(std::uint8_t type, const std::vector<std::uint8_t>& quotedPacket) {
  std::vector<std::uint8_t> e{type, 1, 0, 0, 0, 0, 0, 0};
  return cat(e, quotedPacket);
}

TEST(IcmpPacket, RequestCarriesIdSequencePayloadAndAValidChecksum) {
  auto p = echoRequest(0x1234, 0xBEEF, "hv-ping");
  ASSERT_EQ(p.size(), 15u);
  EXPECT_EQ(p[0], 8);
  EXPECT_EQ(p[4], 0x12);
  EXPECT_EQ(p[7], 0xEF);
  EXPECT_EQ(std::string(p.begin() + 8, p.end()), "hv-ping");
  EXPECT_EQ(inetChecksum(p), 0);  // a packet with its checksum in place sums to zero
}

TEST(IcmpPacket, OnlyTheAnswerToOurOwnEchoCounts) {
  const EchoSent sent{.target = kTarget, .id = 0x1234, .seq = 7, .payload = "hv-ping"};
  const auto ours = echoReply(0x1234, 7, "hv-ping");
  const auto ourRequest = cat(ipHeader(0x0A000101, kTarget), echoRequest(0x1234, 7, "hv-ping"));
  struct Case {
    const char* what;
    std::vector<std::uint8_t> packet;
    bool withIp;
    std::uint32_t from;
    EchoVerdict want;
  };
  std::vector<Case> cases{
      {"reply on a ping socket", ours, false, kTarget, EchoVerdict::Reply},
      {"reply on a raw socket", cat(ipHeader(kTarget, 0x0A000101), ours), true, kTarget, EchoVerdict::Reply},
      {"raw, IP header with options", cat(ipHeader(kTarget, 0x0A000101, 1, 24), ours), true, kTarget,
       EchoVerdict::Reply},
      {"another host's reply", ours, false, kRouter, EchoVerdict::Other},
      {"another prober's identifier", echoReply(0x4321, 7, "hv-ping"), false, kTarget, EchoVerdict::Other},
      {"another probe's sequence number", echoReply(0x1234, 8, "hv-ping"), false, kTarget, EchoVerdict::Other},
      {"another payload", echoReply(0x1234, 7, "hv-pong"), false, kTarget, EchoVerdict::Other},
      {"payload cut short", echoReply(0x1234, 7, "hv-pin"), false, kTarget, EchoVerdict::Other},
      {"a request, not a reply", echoRequest(0x1234, 7, "hv-ping"), false, kTarget, EchoVerdict::Other},
      {"truncated header", std::vector<std::uint8_t>(ours.begin(), ours.begin() + 7), false, kTarget,
       EchoVerdict::Other},
      {"raw packet of another protocol", cat(ipHeader(kTarget, 0x0A000101, 6), ours), true, kTarget,
       EchoVerdict::Other},
      {"raw packet with a lying header length", cat(ipHeader(kTarget, 0x0A000101, 1, 60), {}), true, kTarget,
       EchoVerdict::Other},
      {"unreachable about our echo", cat(ipHeader(kRouter, 0x0A000101), icmpError(3, ourRequest)), true, kRouter,
       EchoVerdict::Failed},
      {"time exceeded about our echo", cat(ipHeader(kRouter, 0x0A000101), icmpError(11, ourRequest)), true, kRouter,
       EchoVerdict::Failed},
      {"unreachable about another echo",
       cat(ipHeader(kRouter, 0x0A000101),
           icmpError(3, cat(ipHeader(0x0A000101, kTarget), echoRequest(0x1234, 99, "hv-ping")))),
       true, kRouter, EchoVerdict::Other},
      {"unreachable about another target",
       cat(ipHeader(kRouter, 0x0A000101),
           icmpError(3, cat(ipHeader(0x0A000101, kRouter), echoRequest(0x1234, 7, "hv-ping")))),
       true, kRouter, EchoVerdict::Other},
      {"unreachable quoting too little",
       cat(ipHeader(kRouter, 0x0A000101), icmpError(3, std::vector<std::uint8_t>(ourRequest.begin(), ourRequest.begin() + 24))),
       true, kRouter, EchoVerdict::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyIcmp(c.packet, c.withIp, c.from, sent), c.want) << c.what;
}

}  // namespace
}  // namespace platform::linux_detail
