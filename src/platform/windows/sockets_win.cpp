// Windows backend: socket options for listeners and probes.

// winsock2.h before anything that brings windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mstcpip.h>

#include <fmt/format.h>

#include "platform/sockets.h"
#include "platform/windows/wide.h"

namespace platform {

namespace {

SOCKET asSocket(std::uintptr_t handle) {
  return static_cast<SOCKET>(handle);
}

}  // namespace

void keepSocketPrivate(std::uintptr_t handle) {
  // Can fail only where a layered service provider hands out sockets that are
  // no kernel handles; nothing more can be done for those here.
  (void)::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
}

base::Status prepareListener(std::uintptr_t handle) {
  keepSocketPrivate(handle);
  // Exclusive use: nobody else may bind the port beside us, as SO_REUSEADDR
  // would allow on Windows (it lets a second socket take the port over).
  // Windows needs no option to rebind a port past TIME_WAIT; the price of
  // exclusive use is that connections an old instance accepted must have
  // finished closing before the port can be bound again.
  BOOL on = TRUE;
  if (::setsockopt(asSocket(handle), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) !=
      0) {
    int err = ::WSAGetLastError();
    return base::fail(fmt::format("SO_EXCLUSIVEADDRUSE：{}", windows_detail::errorText(static_cast<DWORD>(err))),
                      base::ErrKind::Io, 0, err);
  }
  return base::ok();
}

void prepareProbe(std::uintptr_t handle) {
  keepSocketPrivate(handle);
  // Windows answers a reset to its SYN by sending the SYN again (twice, half a
  // second apart) and reports WSAECONNREFUSED only after that, about a second
  // later: a closed port would look silent within a probe's short limit.
  // SIO_TCP_INITIAL_RTO (Windows 8 and later) with no SYN retransmissions makes
  // the first reset final, so a refusal is reported as soon as it arrives; a
  // SYN that is lost is not sent again either, which the probe's own limit
  // would not have waited for anyway. Older systems reject the call and keep
  // their retries.
  //
  // TCP_MAXRT / TCP_MAXRTMS are not used: they cap how long the stack keeps
  // retransmitting, but a lapse is reported as a time-out, never as refused,
  // so they cannot make a closed port answer sooner; and every system that
  // has TCP_MAXRTMS also has the call above.
  TCP_INITIAL_RTO_PARAMETERS rto{};
  rto.Rtt = TCP_INITIAL_RTO_UNSPECIFIED_RTT;
  rto.MaxSynRetransmissions = TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS;
  DWORD returned = 0;
  (void)::WSAIoctl(asSocket(handle), SIO_TCP_INITIAL_RTO, &rto, sizeof rto, nullptr, 0, &returned, nullptr, nullptr);
}

}  // namespace platform
