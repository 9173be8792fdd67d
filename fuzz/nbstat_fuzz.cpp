// libFuzzer target: NetBIOS node-status replies, as any host on the LAN may
// send them. The parser must never read outside the reply, and what it
// returns must keep its shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "counter/nbstat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto s = counter::parseNbstat({data, size});
  if (s.name.size() > 15 || s.workgroup.size() > 15) std::abort();
  if (!s.mac.empty() && s.mac.size() != 17) std::abort();
  return 0;
}
