// gzip streams (RFC 1952) over zlib, for answers relayed to the cloud.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// `data` as one gzip member; level 1 (fast) to 9 (best). nullopt when zlib
// fails (out of memory).
std::optional<std::string> gzip(std::string_view data, int level = 9);

// The bytes of a gzip stream; nullopt when it is not one, is cut short, or
// would be longer than `limit`.
std::optional<std::string> gunzip(std::string_view data, std::uint64_t limit);

}  // namespace base
