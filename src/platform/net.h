// Network interfaces of this machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform {

struct IfAddr {
  std::vector<std::uint8_t> ip;    // 4 or 16 bytes
  std::vector<std::uint8_t> mask;  // same length as ip
};

struct Iface {
  int index = 0;
  int mtu = 0;
  std::string name;               // the name the user sees for the adapter
  std::vector<std::uint8_t> hw;   // hardware address, may be empty
  bool up = false;                // administratively up and connected
  bool loopback = false;
  std::vector<IfAddr> addrs;
  bool addrsReadable = true;      // false when the address list could not be read
};

// The interface list in system order.
base::Result<std::vector<Iface>> interfaces();

}  // namespace platform
