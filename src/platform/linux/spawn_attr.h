// Linux backend internals: how every child starts.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace platform::linux_detail {

// A child starts with no signal blocked and the signals we handle or ignore
// back at their defaults; with `ownSession`, in a session of its own (it
// outlives us and gets no hang-up from our terminal).
inline void initSpawnAttr(posix_spawnattr_t& attr, bool ownSession) {
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (ownSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
}

}  // namespace platform::linux_detail
