// Wall-clock times as text: local breakdowns and RFC 3339.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace base {

// The local calendar time of `t` (std::localtime under a lock of its own: the
// C library shares one result buffer).
std::tm localTm(std::time_t t);

// Seconds east of UTC of the local zone at `t`.
long localOffsetSeconds(std::time_t t);

// "2026-12-16T09:30:05.1234+08:00": fractional seconds up to nine digits
// with trailing zeros dropped (none when whole), the local zone offset.
std::string rfc3339Local(WallTime t);

// Reads an RFC 3339 date-time ("Z" or "±hh:mm", fractional seconds optional).
std::optional<WallTime> parseRfc3339(std::string_view s);

}  // namespace base
