// NetBIOS node-status (NBSTAT) query and reply: what a Windows PC announces
// about itself over UDP port 137. Only the standard library is used here, so
// the parser builds alone for fuzzing.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace counter {

inline constexpr std::uint16_t kNbstatPort = 137;
inline constexpr std::uint8_t kNbstatTxidHi = 0x81;
inline constexpr std::uint8_t kNbstatTxidLo = 0x82;

// The 50-byte query for the wildcard name "*".
std::array<std::uint8_t, 50> nbstatQuery();

struct NbStat {
  std::string name;       // first unique name with suffix 0x00 (the computer name)
  std::string workgroup;  // first group name with suffix 0x00
  std::string mac;        // "00-1A-2B-3C-4D-5E"; empty when absent or all zero
  bool operator==(const NbStat&) const = default;
};

// Reads a reply that already came from the queried host. Never reads outside
// `reply`; the adapter address is taken only when every announced name entry
// fits in the reply.
NbStat parseNbstat(std::span<const std::uint8_t> reply);

}  // namespace counter
