// Diagnostic lines on standard error.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"

namespace base {

// "2026-12-15 13:05:09": local time, as every log line begins.
std::string localStamp(WallTime t);

// Writes one line to standard error: the local time stamp, a blank, the text.
void diag(std::string_view text);

template <class... A>
void diagf(fmt::format_string<A...> f, A&&... args) {
  diag(fmt::format(f, std::forward<A>(args)...));
}

}  // namespace base
