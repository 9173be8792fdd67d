#include "app/lanaddr.h"

#include <array>

#include <fmt/format.h>

#include "base/strings.h"
#include "net/ipv4.h"

namespace app {

namespace {

constexpr std::array<std::string_view, 13> kVirtualNames = {
    "vmware", "virtualbox", "vethernet", "hyper-v", "tap", "tun", "wsl",
    "docker", "tailscale", "zerotier", "loopback", "bluetooth", "蓝牙"};

constexpr std::array<std::string_view, 8> kVirtualVendors = {"00:03:ff", "00:50:56", "08:00:27", "0a:00:27",
                                                             "00:05:69", "00:0c:29", "00:15:5d", "00:1c:14"};

constexpr std::size_t kMaxLanAddrs = 4;

}  // namespace

bool privateV4(std::uint32_t ip) {
  std::uint32_t a = ip >> 24, b = (ip >> 16) & 0xFF;
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

bool privateV4(std::span<const std::uint8_t> ip) {
  auto v4 = net::ipv4FromBytes(ip);
  return v4 && privateV4(*v4);
}

bool virtualNIC(std::string_view name) {
  // Lower-casing touches ASCII letters only; "蓝牙" is matched as it is.
  std::string lower = base::toLowerAscii(name);
  for (auto frag : kVirtualNames)
    if (lower.find(frag) != std::string::npos) return true;
  return false;
}

bool virtualMAC(std::span<const std::uint8_t> mac) {
  if (mac.size() < 3) return false;
  std::string prefix = fmt::format("{:02x}:{:02x}:{:02x}", mac[0], mac[1], mac[2]);
  for (auto v : kVirtualVendors)
    if (prefix == v) return true;
  return false;
}

bool virtualIface(const platform::Iface& iface) { return virtualNIC(iface.name) || virtualMAC(iface.hw); }

bool physicalIface(const platform::Iface& iface) { return iface.up && !iface.loopback && !virtualIface(iface); }

int prefixLength(std::span<const std::uint8_t> mask) {
  int bits = 0;
  std::size_t i = 0;
  for (; i < mask.size() && mask[i] == 0xFF; ++i) bits += 8;
  if (i == mask.size()) return bits;
  std::uint8_t b = mask[i];
  int lead = 0;
  while (lead < 8 && (b & (0x80 >> lead))) ++lead;
  if (static_cast<std::uint8_t>(b << lead) != 0) return 0;  // a one after a zero
  bits += lead;
  for (++i; i < mask.size(); ++i)
    if (mask[i] != 0) return 0;
  return bits;
}

std::vector<std::string> lanIPv4sOf(const std::vector<platform::Iface>& ifaces) {
  std::vector<std::string> out;
  for (const auto& i : ifaces) {
    if (!physicalIface(i)) continue;
    for (const auto& a : i.addrs) {
      auto v4 = net::ipv4FromBytes(a.ip);
      if (!v4 || !privateV4(*v4)) continue;
      out.push_back(net::formatIPv4(*v4));
      if (out.size() == kMaxLanAddrs) return out;
    }
  }
  return out;
}

std::vector<Net> localNetsOf(const std::vector<platform::Iface>& ifaces) {
  std::vector<Net> out;
  for (const auto& i : ifaces) {
    if (!physicalIface(i)) continue;
    for (const auto& a : i.addrs) {
      auto v4 = net::ipv4FromBytes(a.ip);
      if (!v4 || !privateV4(*v4)) continue;
      // The mask of a mapped address is the last four bytes of a 16-byte mask.
      std::span<const std::uint8_t> m(a.mask);
      if (m.size() == 16) m = m.subspan(12);
      int bits = m.size() == 4 ? prefixLength(m) : 0;
      if (bits < 24) bits = 24;  // wider or not contiguous: narrow to /24
      std::uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits);
      out.push_back({*v4 & mask, mask});
    }
  }
  return out;
}

std::vector<std::string> lanIPv4s() {
  auto ifaces = platform::interfaces();
  return ifaces ? lanIPv4sOf(*ifaces) : std::vector<std::string>{};
}

std::vector<Net> localNets() {
  auto ifaces = platform::interfaces();
  return ifaces ? localNetsOf(*ifaces) : std::vector<Net>{};
}

}  // namespace app
