// Counting scans: an address range or an explicit address list, probed with
// bounded concurrency; the live hosts and the counts the cloud is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/lanaddr.h"
#include "counter/probe.h"

namespace counter {

struct AliveHost {
  std::string ip;   // dotted
  std::string via;  // "icmp" or "tcp"
  bool operator==(const AliveHost&) const = default;
};

struct ScanResult {
  std::vector<AliveHost> alive;  // in the order the probes finished
  std::int64_t icmp = 0;
  std::int64_t tcp = 0;
  std::int64_t total = 0;  // addresses covered
  bool cancelled = false;  // stopped before every address was probed
};

inline constexpr std::uint64_t kMaxRangeAddrs = 1025;
inline constexpr std::size_t kMaxListAddrs = 1024;
inline constexpr std::uint32_t kCanary = 0xC0000201;  // 192.0.2.1: no real host answers it

// A 32-bit address, most significant byte first, in dotted form.
std::string u2ip(std::uint32_t n);

// An inclusive address range, in 64 bits so that a range ending at
// 255.255.255.255 neither wraps nor loops for ever.
struct AddrRange {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  std::uint64_t size() const { return hi - lo + 1; }
};
// Both ends must be IPv4 (in either order); the range is cut to `maxAddrs`
// addresses counted from its lower end. nullopt when an end is not IPv4.
std::optional<AddrRange> addrRange(std::string_view from, std::string_view to, std::uint64_t maxAddrs);

// The range scan. With `restrict`, only addresses inside the PC's own
// networks are probed (the others still count in the total), and TCP only on
// port 445.
ScanResult scanRangeOpt(asio::io_context& io, std::string_view from, std::string_view to, bool restrict, std::stop_token stop = {});
ScanResult scanRangeWith(asio::io_context& io, Prober& prober, std::string_view from, std::string_view to, bool restrict,
                         std::span<const app::Net> nets, std::stop_token stop = {});

// Canonical dotted addresses, in input order: no junk, no unspecified,
// loopback, multicast or broadcast-looking (last byte 255) addresses, no
// repeats, at most 1024.
std::vector<std::string> cleanPingList(const std::vector<std::string>& list);

// The list scan, guarded by the canary: when something answers ICMP for
// 192.0.2.1 nothing is probed; when it answers on port 445, TCP is left out.
ScanResult scanList(asio::io_context& io, const std::vector<std::string>& list, std::stop_token stop = {});
ScanResult scanListWith(asio::io_context& io, Prober& prober, const std::vector<std::string>& list, std::stop_token stop = {});

}  // namespace counter
