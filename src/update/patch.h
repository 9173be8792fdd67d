// Delta patches: the "ORD1" format and its applier.
//
// A patch is a 100-byte header (magic "ORD1", SHA-256 of the old and of the
// new file, old length, new length, compressed lengths C and D of the control
// and diff sections) followed by three raw DEFLATE streams: control (records
// of three signed 64-bit little-endian integers x, y, z), diff (bytes added
// modulo 256 to old bytes) and extra (new bytes copied as they are).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace update {

inline constexpr std::string_view kPatchMagic = "ORD1";
inline constexpr std::size_t kPatchHeaderSize = 100;

// Rebuilds the new file from `old` and `patch`. A patch that declares a new
// file longer than `limit` is refused before anything is allocated; the new
// file is then the only allocation that grows with the input. The sections
// are inflated record by record straight into it, and the result is returned
// only when its SHA-256 matches the header. The position in the old file may
// leave the file (such bytes add nothing) but not ±2^62. Every failure is
// ErrKind::Decode with a message fit to show as it stands.
base::Result<std::string> applyPatch(std::string_view old, std::string_view patch, std::uint64_t limit);

}  // namespace update
