// Socket options that differ by operating system. `handle` is the native
// socket (a file descriptor on Linux, a SOCKET on Windows).
#pragma once

#include <cstdint>

#include "base/result.h"

namespace platform {

// Keeps the socket out of child processes.
void keepSocketPrivate(std::uintptr_t handle);

// Prepares a TCP listening socket before bind: private to this process, and
// re-bindable at once after a restart (SO_REUSEADDR on Linux; on Windows the
// port is bound exclusively instead, since there that option would let
// another program take it over).
base::Status prepareListener(std::uintptr_t handle);

// Prepares a socket for a quick liveness probe (a TCP connect with a short
// limit): private to this process, and on Windows told not to retry a
// refused connection for a second before reporting it.
void prepareProbe(std::uintptr_t handle);

}  // namespace platform
