#pragma once

namespace base {
inline constexpr const char* kVersion = "1.7.14";
inline constexpr const char* kWindowTitle = "吧台端 v1.7.14";
inline constexpr const char* kDataDirName = "HalvardCounter";
}  // namespace base
