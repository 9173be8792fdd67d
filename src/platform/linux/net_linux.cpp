#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/net.h"
#include "platform/ports.h"
#include "platform/process.h"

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

// --- Who listens on a loopback port.

namespace platform {

namespace {

// The inodes of listening sockets in /proc/net/tcp or tcp6 whose local
// address takes connections to 127.0.0.1:port.
void listeningInodes(const char* table, bool v6, std::uint16_t port, std::vector<unsigned long>& out, bool& readable) {
  std::ifstream f(table);
  if (!f) return;
  readable = true;
  std::string line;
  std::getline(f, line);  // the header
  while (std::getline(f, line)) {
    // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode"
    std::istringstream in(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout;
    unsigned long inode = 0;
    if (!(in >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    if (state != "0A") continue;  // LISTEN
    auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    std::string addr = local.substr(0, colon);
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    // The kernel prints each 32-bit word of the address in host order.
    bool reaches = v6 ? (addr == "00000000000000000000000000000000" || addr == "0000000000000000FFFF000000000000" ||
                         addr == "0000000000000000FFFF00000100007F")
                      : (addr == "0100007F" || addr == "00000000");
    if (reaches && inode != 0) out.push_back(inode);
  }
}

// Whether the process holds one of `inodes` open; which one is erased.
bool holds(long pid, std::vector<unsigned long>& inodes, std::vector<unsigned long>& found) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool any = false;
  char target[64];
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string link = dir + "/" + e->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view t(target, static_cast<std::size_t>(n));
    if (!t.starts_with("socket:[") || !t.ends_with("]")) continue;
    unsigned long ino = std::strtoul(target + 8, nullptr, 10);
    if (auto it = std::find(inodes.begin(), inodes.end(), ino); it != inodes.end()) {
      found.push_back(ino);
      inodes.erase(it);
      any = true;
    }
  }
  ::closedir(d);
  return any;
}

}  // namespace

base::Result<std::vector<PortListener>> loopbackListeners(std::uint16_t port, long hint) {
  std::vector<unsigned long> inodes;
  bool readable = false;
  listeningInodes("/proc/net/tcp", false, port, inodes, readable);
  listeningInodes("/proc/net/tcp6", true, port, inodes, readable);
  if (!readable) return base::fail("无法读取 /proc/net/tcp", base::ErrKind::Io);
  std::sort(inodes.begin(), inodes.end());
  inodes.erase(std::unique(inodes.begin(), inodes.end()), inodes.end());

  std::vector<PortListener> out;
  auto look = [&](long pid) {
    std::vector<unsigned long> found;
    if (!holds(pid, inodes, found)) return;
    for (std::size_t i = 0; i < found.size(); ++i) out.push_back({pid, processImagePath(pid)});
  };
  if (hint > 0) look(hint);
  if (!inodes.empty()) {
    if (DIR* d = ::opendir("/proc")) {
      while (const dirent* e = ::readdir(d)) {
        if (inodes.empty()) break;
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == hint) continue;
        look(pid);
      }
      ::closedir(d);
    }
  }
  // Sockets whose process could not be looked into (another user's).
  for (std::size_t i = 0; i < inodes.size(); ++i) out.push_back({});
  return out;
}

}  // namespace platform
