// Windows backend: network interfaces, names and socket options. (Placeholder.)
#include "platform/icmp.h"
#include "platform/net.h"
#include "platform/resolver.h"
#include "platform/sockets.h"

namespace platform {

base::Result<std::vector<Iface>> interfaces() { return base::fail("Windows 后端尚未实现", base::ErrKind::Unavailable); }
std::shared_ptr<IcmpEcho> openIcmp() { return nullptr; }
std::optional<std::string> reverseName(std::uint32_t) { return std::nullopt; }
void keepSocketPrivate(std::uintptr_t) {}
base::Status prepareListener(std::uintptr_t) { return base::ok(); }
void prepareProbe(std::uintptr_t) {}

}  // namespace platform
