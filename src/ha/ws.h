// Home Assistant's WebSocket API, one command per connection: open,
// authenticate with the access token, send the command, wait for its answer,
// close.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace ha {

inline constexpr std::chrono::seconds kWsTimeout{20};
inline constexpr std::uint64_t kMaxWsMessage = 8ull << 20;

// `command` is an object with a "type"; it goes out with "id" 1. Returns the
// result's JSON text (may be "null"), or with `subscribe` the first event
// after a successful result.
base::Result<std::string> wsCommand(const std::string& base, const std::string& token, base::json command,
                                    bool subscribe, std::stop_token stop = {},
                                    std::chrono::milliseconds timeout = kWsTimeout);

}  // namespace ha
