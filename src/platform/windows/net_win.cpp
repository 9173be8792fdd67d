// Windows backend: the interface list, from GetAdaptersAddresses. The name is
// the adapter's friendly name (what the network settings show), which the
// virtual-adapter filters match against.

// winsock2.h before anything that brings windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "platform/net.h"
#include "platform/ports.h"
#include "platform/process.h"
#include "platform/windows/wide.h"

namespace platform {

namespace {

using windows_detail::toUtf8;
using windows_detail::winError;

std::vector<std::uint8_t> addressBytes(const SOCKADDR* sa) {
  if (!sa) return {};
  if (sa->sa_family == AF_INET) {
    auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    return {b, b + 4};
  }
  if (sa->sa_family == AF_INET6) {
    auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    return {b, b + 16};
  }
  return {};
}

// A mask of `bytes` bytes with the first `prefix` bits set.
std::vector<std::uint8_t> prefixMask(std::size_t bytes, unsigned prefix) {
  std::vector<std::uint8_t> mask(bytes, 0);
  prefix = std::min<unsigned>(prefix, static_cast<unsigned>(bytes * 8));
  for (std::size_t i = 0; i < bytes && prefix > 0; ++i) {
    unsigned take = std::min(prefix, 8u);
    mask[i] = static_cast<std::uint8_t>(0xFF00u >> take);
    prefix -= take;
  }
  return mask;
}

}  // namespace

base::Result<std::vector<Iface>> interfaces() {
  // The list can grow between the size query and the call: retry a few times
  // with the size the system asks for.
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::unique_ptr<std::uint8_t[]> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    // new[] storage is aligned for any fundamental type, as the records need.
    buf.reset(new (std::nothrow) std::uint8_t[size]);
    if (!buf) return base::fail("无法读取网卡列表：内存不足", base::ErrKind::Io);
    auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get());
    rc = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, first, &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<Iface>{};
  if (rc != NO_ERROR) return base::fail(winError("无法读取网卡列表", rc));

  std::vector<Iface> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()); a; a = a->Next) {
    Iface i;
    i.index = static_cast<int>(a->IfIndex ? a->IfIndex : a->Ipv6IfIndex);
    // The loopback adapter reports 0xFFFFFFFF ("no limit").
    i.mtu = static_cast<int>(std::min<ULONG>(a->Mtu, INT_MAX));
    if (a->FriendlyName) i.name = toUtf8(a->FriendlyName);
    std::size_t hwLen = std::min<std::size_t>(a->PhysicalAddressLength, sizeof a->PhysicalAddress);
    i.hw.assign(a->PhysicalAddress, a->PhysicalAddress + hwLen);
    i.up = a->OperStatus == IfOperStatusUp;
    i.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      IfAddr ad;
      ad.ip = addressBytes(u->Address.lpSockaddr);
      if (ad.ip.empty()) continue;
      ad.mask = prefixMask(ad.ip.size(), u->OnLinkPrefixLength);
      i.addrs.push_back(std::move(ad));
    }
    out.push_back(std::move(i));
  }
  return out;
}

}  // namespace platform

// --- Who listens on a loopback port.

namespace platform {

namespace {

// One of the owner-pid listener tables, read whole (it may grow between the
// size query and the read).
base::Result<std::vector<char>> listenerTable(ULONG family) {
  std::vector<char> buf(16 * 1024);
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(buf.size());
    DWORD r = ::GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (r == NO_ERROR) return buf;
    if (r != ERROR_INSUFFICIENT_BUFFER || size > (64u << 20)) return base::fail(winError("无法读取端口表", r));
    buf.resize(size + 4096);
  }
  return base::fail("无法读取端口表：表一直在变", base::ErrKind::Io);
}

}  // namespace

base::Result<std::vector<PortListener>> loopbackListeners(std::uint16_t port, long /*hint*/) {
  std::vector<DWORD> pids;
  auto v4 = listenerTable(AF_INET);
  if (!v4) return base::fail(v4.error());
  const auto* t4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4->data());
  for (DWORD i = 0; i < t4->dwNumEntries; ++i) {
    const auto& row = t4->table[i];
    if (::ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
    DWORD addr = ::ntohl(row.dwLocalAddr);
    if (addr == INADDR_LOOPBACK || addr == INADDR_ANY) pids.push_back(row.dwOwningPid);
  }
  // A system without IPv6 has no such table: nothing listens there.
  if (auto v6 = listenerTable(AF_INET6)) {
    const auto* t6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6->data());
    static const UCHAR any[16] = {}, mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    for (DWORD i = 0; i < t6->dwNumEntries; ++i) {
      const auto& row = t6->table[i];
      if (::ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
      const UCHAR* a = row.ucLocalAddr;
      bool reaches = std::equal(a, a + 16, any) ||
                     (std::equal(a, a + 12, mapped) && ((a[12] == 127 && a[13] == 0 && a[14] == 0 && a[15] == 1) ||
                                                        (a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0)));
      if (reaches) pids.push_back(row.dwOwningPid);
    }
  }
  std::vector<PortListener> out;
  for (DWORD pid : pids) {
    PortListener l;
    l.pid = static_cast<long>(pid);
    // No real listener belongs to the idle process: the table names none.
    l.ownersUnnamed = pid == 0;
    if (pid != 0) l.program = processImagePath(l.pid);
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace platform
