// IPv4 addresses as 32-bit numbers (most significant byte first).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace net {

// Dotted decimal "a.b.c.d" (each part 0-255, no leading zeros, no blanks), or
// the IPv4-mapped IPv6 form "::ffff:a.b.c.d".
std::optional<std::uint32_t> parseIPv4(std::string_view text);

// Dotted decimal.
std::string formatIPv4(std::uint32_t ip);

// 4 bytes, or 16 bytes of an IPv4-mapped IPv6 address; nullopt otherwise.
std::optional<std::uint32_t> ipv4FromBytes(std::span<const std::uint8_t> bytes);

}  // namespace net
