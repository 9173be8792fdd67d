// The NetBIOS name scan: on the cloud's request, every address of the cafe's
// range once, with the computer name, workgroup and adapter address each PC
// announces, whether it is alive, and its reverse-DNS name. One report.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module.h"
#include "counter/nbstat.h"
#include "counter/probe.h"
#include "platform/net.h"

namespace counter {

inline constexpr std::chrono::milliseconds kNbstatTimeout {900};
inline constexpr std::uint64_t kMaxNameScanAddrs = 1024;

struct NsRow {
  std::string ip;
  std::string name;
  std::string mac;
  std::string workgroup;
  std::string rdns;
  bool alive = false;
  std::string via;
  bool operator==(const NsRow&) const = default;
};

// Rows worth reporting: alive, or with a name or an adapter address.
bool keepRow(const NsRow& row);

// The body posted to "/c/namescan": code, rows (in address order, each with
// its seven keys in field order), token, ver.
std::string nameScanReport(std::string_view code, const std::vector<NsRow>& rows, std::string_view token);

// a.b.c.1 – a.b.c.254 around the first IPv4 address (outside 169.254/16) of
// the first interface that is up and not loopback.
std::optional<std::pair<std::string, std::string>> localRangeOf(const std::vector<platform::Iface>& ifaces);
std::optional<std::pair<std::string, std::string>> localRange();

// The addresses from `from` to `to` (either order), dotted, at most 1024;
// empty when an end is not IPv4.
std::vector<std::string> ipRange(std::string_view from, std::string_view to);

// One node-status exchange with ip:port. Only a datagram from that address
// and port carrying our transaction id is taken; anything else is ignored
// until the deadline. Silence, errors and short replies give empty results.
asio::awaitable<NbStat> nbnsQuery(std::uint32_t ip, std::uint16_t port = kNbstatPort,
                                  std::chrono::milliseconds timeout = kNbstatTimeout);

// The probes of one name scan (real ones in runNameScan, scripted in tests).
struct NameProbes {
  Prober* prober = nullptr;
  std::function<asio::awaitable<NbStat>(std::uint32_t ip)> nbns;
  std::function<asio::awaitable<std::string>(std::uint32_t ip)> rdns;  // "" when none
};

// One row per address, in address order, at most kNameScanSlots addresses at
// once. `complete` tells whether every address was worked on (false when
// stopped part way).
std::vector<NsRow> scanNames(asio::io_context& io, const std::vector<std::uint32_t>& addrs, NameProbes& probes, std::stop_token stop,
                             bool& complete);

// The whole scan and its report; started by the counting loop.
void runNameScan(const app::Context& ctx, const std::string& token, std::stop_token stop);

}  // namespace counter
