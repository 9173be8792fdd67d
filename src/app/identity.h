// Who this program is: its names, version and ports. Everything that names
// the product takes it from here.
#pragma once

#include <cstdint>
#include <string>

#include "build_settings.h"
#include "platform/sys.h"

namespace app {

// From the CMake project version; reports, User-Agent headers, the console URL.
inline constexpr const char* kVersion = build::kVersion;

inline constexpr const char* kProgramName = "halvard-counter";
inline constexpr const char* kDataDirName = "HalvardCounter";
inline constexpr const char* kAutostartName = "Kelvo智能控制-吧台端";
inline constexpr const char* kAutostartFile = "kelvo-counter";
inline constexpr const char* kSingletonName = "HalvardCounterTraySingleton";

// The LAN relay (HTTP and UDP discovery) and the cloud-desktop service that
// the console asks for an immediate sync.
inline constexpr std::uint16_t kRelayPort = 17654;
inline constexpr std::uint16_t kDeskPort = 18900;

// "吧台端 v1.7.14": the console window's title, which also finds it again.
std::string windowTitle();
// "吧台端 v1.7.14（后台运行中）"
std::string trayTooltip();

// The names the platform backend gives its files and channels.
platform::Names platformNames();

}  // namespace app
