#include "net/ipv4.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace net {

std::optional<std::uint32_t> parseIPv4(std::string_view text) {
  if (text.size() > 7 && base::iequalsAscii(text.substr(0, 7), "::ffff:")) text.remove_prefix(7);
  std::uint32_t out = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    std::size_t start = i;
    unsigned v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      v = v * 10 + static_cast<unsigned>(text[i] - '0');
      if (v > 255 || i - start >= 3) return std::nullopt;
      ++i;
    }
    if (i - start > 1 && text[start] == '0') return std::nullopt;  // leading zero: ambiguous (octal?)
    out = (out << 8) | v;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

std::string formatIPv4(std::uint32_t ip) {
  return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
}

std::optional<std::uint32_t> ipv4FromBytes(std::span<const std::uint8_t> b) {
  if (b.size() == 16) {
    for (int i = 0; i < 10; ++i)
      if (b[i] != 0) return std::nullopt;
    if (b[10] != 0xFF || b[11] != 0xFF) return std::nullopt;
    b = b.subspan(12);
  }
  if (b.size() != 4) return std::nullopt;
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

}  // namespace net
