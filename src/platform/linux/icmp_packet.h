// ICMP echo packets: building a request and telling whether a received packet
// answers it. Linux backend only; kept apart from the sockets so it can be
// tested on crafted packets.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace platform::linux_detail {

// The Internet checksum (one's complement sum of 16-bit words).
std::uint16_t inetChecksum(std::span<const std::uint8_t> data);

// Type 8, code 0, checksum, identifier, sequence number, payload.
std::vector<std::uint8_t> echoRequest(std::uint16_t id, std::uint16_t seq, std::string_view payload);

// The request a received packet is judged against.
struct EchoSent {
  std::uint32_t target = 0;  // where the request went
  std::uint16_t id = 0;
  std::uint16_t seq = 0;
  std::string_view payload;
};

enum class EchoVerdict {
  Other,   // not about our request: keep waiting
  Reply,   // the echo reply to our request
  Failed,  // an ICMP error about our request: the host is not alive
};

// `packet` as received from `from`: with its IPv4 header on a raw socket
// (`hasIpHeader`), the bare ICMP message on a ping socket.
EchoVerdict classifyIcmp(std::span<const std::uint8_t> packet, bool hasIpHeader, std::uint32_t from,
                         const EchoSent& sent);

}  // namespace platform::linux_detail
