// Who listens on a TCP port of the loopback address: the process that holds
// the listening socket and the program it runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/result.h"

namespace platform {

struct PortListener {
  long pid = 0;                   // 0: not known
  std::filesystem::path program;  // empty when it cannot be read (another user's process, one just gone)
  // The system names no owner for any socket (Wine's tables); otherwise an
  // unknown owner is a process this user may not look into.
  bool ownersUnnamed = false;
};

// Every listening socket that a connection to 127.0.0.1:`port` can reach:
// bound to 127.0.0.1, to every IPv4 address, or an IPv6 socket bound to ::
// or to a mapped IPv4 address (one that takes IPv4 connections or might).
// Empty when nothing listens. `hint`: a process to look at first (Linux
// searches the processes' open files for the socket).
//   Windows: the owner-pid listener tables (GetExtendedTcpTable) and the
//   image path of each owner.
//   Linux: /proc/net/tcp and tcp6, the process holding the socket's inode
//   (only processes this user may look into; root sees all) and its
//   /proc/<pid>/exe.
base::Result<std::vector<PortListener>> loopbackListeners(std::uint16_t port, long hint = 0);

}  // namespace platform
