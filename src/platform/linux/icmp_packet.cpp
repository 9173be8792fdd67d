#include "platform/linux/icmp_packet.h"

#include <algorithm>

namespace platform::linux_detail {

namespace {

constexpr std::uint8_t kEchoReply = 0;
constexpr std::uint8_t kUnreachable = 3;
constexpr std::uint8_t kEchoRequest = 8;
constexpr std::uint8_t kTimeExceeded = 11;
constexpr std::uint8_t kProtoIcmp = 1;

std::uint16_t be16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}
std::uint32_t be32(std::span<const std::uint8_t> p, std::size_t at) {
  return (std::uint32_t{p[at]} << 24) | (std::uint32_t{p[at + 1]} << 16) | (std::uint32_t{p[at + 2]} << 8) | p[at + 3];
}

// The ICMP message inside an IPv4 packet; empty when the packet is not one.
std::span<const std::uint8_t> icmpOfIp(std::span<const std::uint8_t> ip, std::uint32_t* dst = nullptr) {
  if (ip.size() < 20 || (ip[0] >> 4) != 4) return {};
  std::size_t ihl = std::size_t(ip[0] & 0x0F) * 4;
  if (ihl < 20 || ihl > ip.size() || ip[9] != kProtoIcmp) return {};
  if (dst) *dst = be32(ip, 16);
  return ip.subspan(ihl);
}

}  // namespace

std::uint16_t inetChecksum(std::span<const std::uint8_t> data) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += be16(data, i);
  if (i < data.size()) sum += std::uint32_t{data[i]} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::vector<std::uint8_t> echoRequest(std::uint16_t id, std::uint16_t seq, std::string_view payload) {
  std::vector<std::uint8_t> p(8 + payload.size());
  p[0] = kEchoRequest;
  p[4] = static_cast<std::uint8_t>(id >> 8);
  p[5] = static_cast<std::uint8_t>(id);
  p[6] = static_cast<std::uint8_t>(seq >> 8);
  p[7] = static_cast<std::uint8_t>(seq);
  std::copy(payload.begin(), payload.end(), p.begin() + 8);
  std::uint16_t sum = inetChecksum(p);
  p[2] = static_cast<std::uint8_t>(sum >> 8);
  p[3] = static_cast<std::uint8_t>(sum);
  return p;
}

EchoVerdict classifyIcmp(std::span<const std::uint8_t> packet, bool hasIpHeader, std::uint32_t from,
                         const EchoSent& sent) {
  auto icmp = hasIpHeader ? icmpOfIp(packet) : packet;
  if (icmp.size() < 8) return EchoVerdict::Other;
  std::uint8_t type = icmp[0];
  if (type == kEchoReply) {
    if (from != sent.target || icmp[1] != 0) return EchoVerdict::Other;
    if (be16(icmp, 4) != sent.id || be16(icmp, 6) != sent.seq) return EchoVerdict::Other;
    auto data = icmp.subspan(8);
    bool same = data.size() == sent.payload.size() &&
                std::equal(data.begin(), data.end(), sent.payload.begin(),
                           [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
    return same ? EchoVerdict::Reply : EchoVerdict::Other;
  }
  if (type == kUnreachable || type == kTimeExceeded) {
    // The error quotes the header of the packet that caused it, plus at least
    // the first 8 bytes of that packet's ICMP message.
    std::uint32_t dst = 0;
    auto quoted = icmpOfIp(icmp.subspan(8), &dst);
    if (quoted.size() < 8 || dst != sent.target || quoted[0] != kEchoRequest) return EchoVerdict::Other;
    if (be16(quoted, 4) != sent.id || be16(quoted, 6) != sent.seq) return EchoVerdict::Other;
    return EchoVerdict::Failed;
  }
  return EchoVerdict::Other;
}

}  // namespace platform::linux_detail
