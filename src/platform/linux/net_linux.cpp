#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "platform/net.h"

namespace platform {

namespace {

std::vector<std::uint8_t> sockBytes(const sockaddr* sa) {
  if (!sa) return {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
    return {b, b + 4};
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    auto* b = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
    return {b, b + 16};
  }
  return {};
}

int readMtu(const std::string& name) {
  std::ifstream f("/sys/class/net/" + name + "/mtu");
  int mtu = 0;
  f >> mtu;
  return mtu;
}

}  // namespace

base::Result<std::vector<Iface>> interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return base::fail("无法读取网卡列表", base::ErrKind::Io);
  std::vector<Iface> out;
  auto find = [&](const std::string& name) -> Iface& {
    for (auto& i : out)
      if (i.name == name) return i;
    Iface i;
    i.name = name;
    i.index = static_cast<int>(if_nametoindex(name.c_str()));
    i.mtu = readMtu(name);
    out.push_back(std::move(i));
    return out.back();
  };
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    // Secondary addresses may carry a label "eth0:1"; they belong to eth0.
    std::string name = a->ifa_name;
    if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    Iface& i = find(name);
    i.up = (a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING);
    i.loopback = a->ifa_flags & IFF_LOOPBACK;
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_PACKET) {
      auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      i.hw.assign(ll->sll_addr, ll->sll_addr + std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr));
    } else if (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6) {
      IfAddr ad;
      ad.ip = sockBytes(a->ifa_addr);
      ad.mask = sockBytes(a->ifa_netmask);
      if (ad.mask.size() != ad.ip.size()) ad.mask.assign(ad.ip.size(), 0);
      i.addrs.push_back(std::move(ad));
    }
  }
  freeifaddrs(list);
  std::stable_sort(out.begin(), out.end(), [](const Iface& a, const Iface& b) { return a.index < b.index; });
  return out;
}

}  // namespace platform
