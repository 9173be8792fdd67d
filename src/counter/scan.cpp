#include "counter/scan.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "base/strings.h"
#include "net/bounded.h"
#include "net/ipv4.h"

namespace counter {

namespace {

// Probes `addrs` with at most kScanSlots in flight, collecting live hosts in
// the order their probes finish.
class Collector {
 public:
  Collector(asio::io_context& io, Prober& prober, std::span<const std::uint16_t> ports)
      : io_(io), prober_(prober), ports_(ports) {}

  void run(const std::vector<std::uint32_t>& addrs, ScanResult& out, std::stop_token stop) {
    std::size_t started = net::runBounded(
        io_, addrs.size(), kScanSlots, [&](std::size_t i) { return probeOne(addrs[i], out); }, stop);
    out.cancelled = started < addrs.size();
  }

 private:
  asio::awaitable<void> probeOne(std::uint32_t ip, ScanResult& out) {
    auto via = co_await probeHost(prober_, ip, ports_);
    if (!via) co_return;
    std::lock_guard lk(mu_);
    out.alive.push_back({u2ip(ip), viaName(*via)});
    ++(*via == Via::Icmp ? out.icmp : out.tcp);
  }

  asio::io_context& io_;
  Prober& prober_;
  std::span<const std::uint16_t> ports_;
  std::mutex mu_;
};

struct CanaryAnswer {
  bool icmp = false;
  bool smb = false;
};

asio::awaitable<void> probeCanary(Prober& prober, CanaryAnswer& out) {
  if (prober.icmpOn()) out.icmp = co_await prober.icmp(kCanary);
  out.smb = co_await prober.tcp(kCanary, kSmbPort);
}

}  // namespace

std::string u2ip(std::uint32_t n) {
  return net::formatIPv4(n);
}

std::optional<AddrRange> addrRange(std::string_view from, std::string_view to, std::uint64_t maxAddrs) {
  auto a = net::parseIPv4(from), b = net::parseIPv4(to);
  if (!a || !b || maxAddrs == 0) return std::nullopt;
  AddrRange r{std::min<std::uint64_t>(*a, *b), std::max<std::uint64_t>(*a, *b)};
  if (r.hi - r.lo >= maxAddrs) r.hi = r.lo + maxAddrs - 1;
  return r;
}

ScanResult scanRangeWith(asio::io_context& io, Prober& prober, std::string_view from, std::string_view to,
                         bool restrict, std::span<const app::Net> nets, std::stop_token stop) {
  ScanResult out;
  auto range = addrRange(from, to, kMaxRangeAddrs);
  if (!range) return out;
  out.total = static_cast<std::int64_t>(range->size());
  std::vector<std::uint32_t> addrs;
  for (std::uint64_t a = range->lo; a <= range->hi; ++a) {
    auto ip = static_cast<std::uint32_t>(a);
    if (restrict && std::none_of(nets.begin(), nets.end(), [ip](const app::Net& n) { return n.contains(ip); }))
      continue;
    addrs.push_back(ip);
  }
  std::span<const std::uint16_t> ports = restrict ? std::span<const std::uint16_t>(kSmbPort) : kProbePorts;
  Collector(io, prober, ports).run(addrs, out, stop);
  return out;
}

ScanResult scanRangeOpt(asio::io_context& io, std::string_view from, std::string_view to, bool restrict,
                        std::stop_token stop) {
  if (!addrRange(from, to, kMaxRangeAddrs)) return {};
  std::vector<app::Net> nets = restrict ? app::localNets() : std::vector<app::Net>{};
  auto prober = openProber();
  return scanRangeWith(io, *prober, from, to, restrict, nets, stop);
}

std::vector<std::string> cleanPingList(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::unordered_set<std::uint32_t> seen;
  for (const auto& item : list) {
    if (out.size() == kMaxListAddrs) break;
    auto ip = net::parseIPv4(base::trimView(item));
    if (!ip) continue;
    std::uint32_t v = *ip;
    bool unusable = v == 0 || (v >> 24) == 127 || (v >> 28) == 0xE || (v & 0xFF) == 0xFF;
    if (unusable || !seen.insert(v).second) continue;
    out.push_back(u2ip(v));
  }
  return out;
}

ScanResult scanListWith(asio::io_context& io, Prober& prober, const std::vector<std::string>& list,
                        std::stop_token stop) {
  auto cleaned = cleanPingList(list);
  ScanResult out;
  out.total = static_cast<std::int64_t>(cleaned.size());

  CanaryAnswer canary;
  if (net::runBounded(
          io, 1, 1, [&](std::size_t) { return probeCanary(prober, canary); }, stop) == 0) {
    out.cancelled = true;
    return out;
  }
  // Something on the path answers ICMP for every address: counting would
  // report all of them, so report none.
  if (canary.icmp) return out;

  std::vector<std::uint32_t> addrs;
  addrs.reserve(cleaned.size());
  for (const auto& s : cleaned) addrs.push_back(*net::parseIPv4(s));
  std::span<const std::uint16_t> ports = canary.smb ? std::span<const std::uint16_t>() : kSmbPort;
  Collector(io, prober, ports).run(addrs, out, stop);
  return out;
}

ScanResult scanList(asio::io_context& io, const std::vector<std::string>& list, std::stop_token stop) {
  auto prober = openProber();
  return scanListWith(io, *prober, list, stop);
}

}  // namespace counter
