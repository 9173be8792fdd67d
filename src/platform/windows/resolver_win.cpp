// Windows backend: reverse lookups through the system resolver.

// winsock2.h before anything that brings windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/resolver.h"
#include "platform/windows/wide.h"

namespace platform {

namespace {

// The resolver calls need Winsock started in this process; starting it again
// only counts up, so this does not depend on who else has started it.
bool winsockReady() {
  static const bool ready = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

}  // namespace

std::optional<std::string> reverseName(std::uint32_t ipv4) {
  if (!winsockReady()) return std::nullopt;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = ::htonl(ipv4);
  wchar_t host[NI_MAXHOST] = {0};
  if (::GetNameInfoW(reinterpret_cast<const SOCKADDR*>(&sa), sizeof sa, host, NI_MAXHOST, nullptr, 0, NI_NAMEREQD) != 0)
    return std::nullopt;
  std::string name = windows_detail::toUtf8(host);
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace platform
