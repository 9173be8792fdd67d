#include "counter/nbstat.h"

#include <algorithm>

namespace counter {

namespace {
constexpr std::size_t kCountAt = 56;
constexpr std::size_t kTableAt = 57;
constexpr std::size_t kEntrySize = 18;
constexpr std::size_t kMacSize = 6;
}  // namespace

std::array<std::uint8_t, 50> nbstatQuery() {
  std::array<std::uint8_t, 50> q{};
  q[0] = kNbstatTxidHi;
  q[1] = kNbstatTxidLo;
  q[5] = 1;    // one question
  q[12] = 32;  // encoded name length
  // "*" and fifteen zero bytes, each byte as two letters 'A' + nibble.
  std::array<std::uint8_t, 16> name{'*'};
  for (std::size_t i = 0; i < name.size(); ++i) {
    q[13 + 2 * i] = static_cast<std::uint8_t>('A' + (name[i] >> 4));
    q[14 + 2 * i] = static_cast<std::uint8_t>('A' + (name[i] & 0x0F));
  }
  q[45] = 0;     // end of name
  q[47] = 0x21;  // NBSTAT
  q[49] = 0x01;  // IN
  return q;
}

NbStat parseNbstat(std::span<const std::uint8_t> reply) {
  NbStat out;
  if (reply.size() <= kCountAt) return out;
  const std::size_t announced = reply[kCountAt];
  std::size_t at = kTableAt, walked = 0;
  for (; walked < announced && at + kEntrySize <= reply.size(); ++walked, at += kEntrySize) {
    auto entry = reply.subspan(at, kEntrySize);
    if (entry[15] != 0x00) continue;  // only suffix 0x00: workstation name / workgroup
    std::size_t len = 15;
    while (len > 0 && (entry[len - 1] == ' ' || entry[len - 1] == 0)) --len;
    std::string name(entry.begin(), entry.begin() + static_cast<std::ptrdiff_t>(len));
    bool group = entry[16] & 0x80;
    if (!group && out.name.empty()) out.name = std::move(name);
    else if (group && out.workgroup.empty()) out.workgroup = std::move(name);
  }
  if (walked == announced && at + kMacSize <= reply.size()) {
    auto mac = reply.subspan(at, kMacSize);
    if (std::any_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b != 0; })) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      for (std::size_t i = 0; i < kMacSize; ++i) {
        if (i) out.mac += '-';
        out.mac += kHex[mac[i] >> 4];
        out.mac += kHex[mac[i] & 0x0F];
      }
    }
  }
  return out;
}

}  // namespace counter
