// Writes "ORD1" delta patches (the agent's applier is update::applyPatch).
//
// The matcher sorts the suffixes of the old file, then walks the new file
// looking for the longest match in the old one; a region is cut where a new
// match beats the current alignment by more than a few bytes. Each region
// becomes one control record: x bytes stored as differences from the old
// file (small edits inside a match cost almost nothing once deflated), y
// bytes stored as they are, and a seek z to the next match.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace mkpatch {

// The old file is indexed with 32-bit positions.
inline constexpr std::uint64_t kMaxOldSize = (std::uint64_t{1} << 31) - 1;

// A finished patch, in file order. The sections are already deflated.
struct Patch {
  std::string header;
  std::string control;
  std::string diff;
  std::string extra;

  std::uint64_t size() const { return header.size() + control.size() + diff.size() + extra.size(); }
};

base::Result<Patch> makePatch(std::string_view old, std::string_view now);

}  // namespace mkpatch
