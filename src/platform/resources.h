// Data carried inside the executable (generated from assets/ by the build).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace platform {

// The bytes of a named resource ("tray.ico", "tray-64.png"); empty when unknown.
std::span<const std::uint8_t> resource(std::string_view id);

}  // namespace platform
