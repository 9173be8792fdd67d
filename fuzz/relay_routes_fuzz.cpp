// Raw bytes as an HTTP request to the relay: parsing, target decoding,
// routing, the heartbeat handler and the reply head.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "counter/heartbeat.h"
#include "counter/relay.h"
#include "net/http_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static counter::Relay relay;
  static counter::BeatTable table;
  // Heartbeat codes stay in memory: no data directory is needed.
  static app::CafeCode code({});
  static net::Router router = [] {
    relay.setClient(std::make_shared<const std::string>("MZ"), "00", "1.0");
    return counter::relayRouter(relay, table, code);
  }();
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto req = net::parseRawRequest(raw, 16 * 1024, counter::kMaxBeatBody);
  if (!req) return 0;
  net::ServerResponse resp;
  router.dispatch(*req, resp);
  if (resp.status != 200 && resp.status != 400 && resp.status != 404) __builtin_trap();
  (void)net::serializeHead(resp, true, req->http10);
  if (table.size() > counter::BeatTable::kMaxSeats) __builtin_trap();
  return 0;
}
