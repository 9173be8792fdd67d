// ICMP echo. One handle per scan, shared by the scan's probes; each echo is
// independent, so any number may be in flight at once without one probe ever
// taking another's reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/asio.h"

namespace platform {

// How the echoes leave this machine.
enum class IcmpKind {
  Datagram,  // unprivileged "ping" socket (Linux)
  Raw,       // raw ICMP socket (needs the privilege)
  Native,    // the system's own echo service (Windows)
};

class IcmpEcho {
 public:
  virtual ~IcmpEcho() = default;

  // Sends one echo request carrying `payload` to `ipv4` (most significant byte
  // first) and waits at most `timeout`. True only for an echo reply from that
  // address that answers this very request; silence, ICMP errors and local
  // failures are false. Await it on a strand (or a one-thread executor): the
  // time-out handler and the receive share state.
  virtual asio::awaitable<bool> echo(std::uint32_t ipv4, std::string payload,
                                          std::chrono::milliseconds timeout) = 0;

  virtual IcmpKind kind() const = 0;
};

// Opens ICMP for one scan: nullptr when this process may send no echo at all,
// and the scan then runs without ICMP.
std::shared_ptr<IcmpEcho> openIcmp();

}  // namespace platform
