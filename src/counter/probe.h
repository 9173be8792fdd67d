// Probing single hosts (ICMP echo, then TCP connects) and running many probes
// at once on the shared Asio runtime with a bounded number of slots.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>

#include "base/asio.h"

namespace counter {

inline constexpr std::array<std::uint16_t, 3> kProbePorts = {445, 135, 3389};
inline constexpr std::array<std::uint16_t, 1> kSmbPort = {445};
inline constexpr std::string_view kEchoPayload = "hv-ping";
inline constexpr std::chrono::milliseconds kEchoTimeout {300};
inline constexpr std::chrono::milliseconds kConnectTimeout {250};
inline constexpr std::size_t kScanSlots = 64;
inline constexpr std::size_t kNameScanSlots = 24;

enum class Via { Icmp, Tcp };
const char* viaName(Via v);  // "icmp", "tcp"

// The probes one scan uses. The real one holds the scan's ICMP handle; tests
// put a scripted one in its place.
class Prober {
 public:
  virtual ~Prober() = default;
  // False when ICMP could not be opened for this scan.
  virtual bool icmpOn() const = 0;
  // One echo; false at once when ICMP is off.
  virtual asio::awaitable<bool> icmp(std::uint32_t ip) = 0;
  // Connects to each port in order; alive at the first port that opens or
  // refuses (a reset means a host is there).
  virtual asio::awaitable<bool> tcp(std::uint32_t ip, std::span<const std::uint16_t> ports) = 0;
};

// The real probes, with ICMP opened now for the prober's life (one scan).
std::unique_ptr<Prober> openProber();

// ICMP first (when on), then TCP on `ports` (empty: no TCP). `ports` must
// outlive the probe.
asio::awaitable<std::optional<Via>> probeHost(Prober& prober, std::uint32_t ip, std::span<const std::uint16_t> ports);

enum class Conn { Open, Refused, TimedOut, Failed };
// One TCP connection attempt; an opened connection is closed at once.
// Refused is told by its error code, never by an error text.
asio::awaitable<Conn> tcpConnect(std::uint32_t ip, std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace counter
