// Which interfaces and addresses are the cafe's real LAN. Virtual adapters
// (virtual machines, VPNs, containers, Bluetooth) are left out.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.h"

namespace app {

struct Net {
  std::uint32_t addr = 0;  // network address (already masked)
  std::uint32_t mask = 0;
  bool contains(std::uint32_t ip) const { return (ip & mask) == addr; }
  bool operator==(const Net&) const = default;
};

// 10/8, 172.16/12, 192.168/16; false for anything that is not IPv4.
bool privateV4(std::span<const std::uint8_t> ip);
bool privateV4(std::uint32_t ip);

bool virtualNIC(std::string_view name);
bool virtualMAC(std::span<const std::uint8_t> mac);
bool virtualIface(const platform::Iface& iface);

// Up, not loopback, not virtual.
bool physicalIface(const platform::Iface& iface);

// Leading one-bits of a contiguous mask; 0 when the mask is not contiguous.
int prefixLength(std::span<const std::uint8_t> mask);

// Over a given interface list (tests) and over the machine's own.
std::vector<std::string> lanIPv4sOf(const std::vector<platform::Iface>& ifaces);
std::vector<Net> localNetsOf(const std::vector<platform::Iface>& ifaces);
std::vector<std::string> lanIPv4s();
std::vector<Net> localNets();

}  // namespace app
