#include "shell/loops.h"

#include "counter/heartbeat.h"
#include "counter/pingloop.h"
#include "counter/relay.h"

namespace shell {

void startLoops(base::TaskGroup& loops) {
  // In this order, each as its own task:
  //   relay loop          (LAN relay, client cache, self-update check)
  loops.spawn("局域网中继", counter::relayLoop);
  //   heartbeat batch loop
  loops.spawn("心跳汇总", counter::batchLoop);
  //   counting loop       (online configuration, scans, name scans)
  loops.spawn("计数循环", counter::pingLoop);
  //   air-conditioner executor loop
  //   home-automation loop
  //   cloud-desktop loop
  // Loops are added here as their modules arrive.
}

}  // namespace shell
