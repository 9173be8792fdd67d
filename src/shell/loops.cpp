#include "shell/loops.h"

#include "counter/pingloop.h"

namespace shell {

void startLoops(hv::TaskGroup& loops) {
  // In this order, each as its own task:
  //   relay loop          (LAN relay, client cache, self-update check)
  //   heartbeat batch loop
  //   counting loop       (online configuration, scans, name scans)
  //   air-conditioner executor loop
  //   home-automation loop
  //   cloud-desktop loop
  // Loops are added here as their modules arrive.
  loops.spawn("计数循环", [](std::stop_token done) { counter::pingLoop(done); });
}

}  // namespace shell
