// Address helpers of the LAN service for the cafe PCs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.h"
#include "desk/desk.h"
#include "net/http_server.h"

namespace desk {

inline constexpr std::string_view kDiscoverWord = "WALLCASTER_DISCOVER";
inline constexpr std::string_view kDiscoverReply = "WALLCASTER_BAR ";

// The request's Host without its port (brackets of an IPv6 host kept); when
// empty or "0.0.0.0", the first LAN address, else 127.0.0.1.
// "http://<host>:18900".
// `lanAddrs` is asked only when needed (listing interfaces is not free).
std::string baseURLFor(std::string_view hostHeader, const std::function<std::vector<std::string>()>& lanAddrs);

// The address to reach a PC at: where its heartbeat came from, unless that is
// loopback or in 198.18.0.0/15 (a proxy's range); then what it reported.
std::string peerAddress(const Machine& m);

// An IP address literal; nullopt for anything else (names included).
std::optional<asio::ip::address> parseIp(std::string_view s);

// An IPv6 address (not IPv4-mapped) in brackets, anything else unchanged.
std::string hostForURL(std::string_view host);

}  // namespace desk
