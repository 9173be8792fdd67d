// A UDP request/reply responder (LAN discovery): reads datagrams on one IPv4
// port and sends back whatever the handler returns, on the shared io_context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "base/asio.h"

namespace net {

struct UdpOptions {
  std::string name = "UDP";  // for diagnostic lines
  std::uint16_t port = 0;    // 0: any free port (tests)
  bool loopbackOnly = false;
  std::size_t maxDatagram = 1024;  // longer datagrams are cut to this size
};

// Returns the reply for a datagram, or nullopt to stay silent. `from` is the
// sender's address as text.
using DatagramHandler = std::function<std::optional<std::string>(std::string_view data, const std::string& from)>;

// Receive errors that repeat: the first is said at once, then at most one
// line a minute with the running count.
class UdpErrorNotes {
 public:
  static constexpr std::chrono::seconds kEvery{60};
  std::optional<std::string> note(std::string_view what, base::SteadyTime now);

 private:
  std::uint64_t count_ = 0;
  base::SteadyTime last_{};
};

class UdpResponder {
 public:
  // Opens the port; an error value when it cannot be opened.
  static base::Result<std::unique_ptr<UdpResponder>> start(asio::io_context& io, UdpOptions opts, DatagramHandler h);
  ~UdpResponder();  // stops
  UdpResponder(const UdpResponder&) = delete;
  UdpResponder& operator=(const UdpResponder&) = delete;

  std::uint16_t port() const;
  // Ends the read loop (by a flag set before the socket closes, never by
  // reading an error) and, outside the io_context's threads, waits for it.
  void stop();

  struct Impl;

 private:
  explicit UdpResponder(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace net
