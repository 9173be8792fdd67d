// Names through the system resolver. These calls block (the resolver has its
// own time-outs and no cancellation): never call them on an Asio thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The first name registered for the address (most significant byte first),
// as the resolver gives it (a trailing dot is kept); nullopt when none.
std::optional<std::string> reverseName(std::uint32_t ipv4);

}  // namespace platform
