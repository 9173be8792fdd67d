// Sealing small secrets (passwords, tokens) for the current user of this
// machine: a sealed blob is kept in the data folder and opens again only for
// the same user on the same machine, so a copy of the folder taken elsewhere
// is useless.
//
// Windows: the system's per-user data protection, without prompts.
// Linux: AES-256-GCM under a key derived from a per-user master key kept
// outside the data folder (${XDG_DATA_HOME:-~/.local/share}/kelvo/secret.key,
// 0600, made on the first protect) and this machine's identity. Pointing
// XDG_DATA_HOME elsewhere stands for another user.
//
// Bytes in and out are held in std::string. An empty input is sealed and
// opened like any other: callers that treat an empty secret as "none" say so
// themselves before calling. Both functions are safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

// Seals `plain` for the current user. Linux creates the master key when there
// is none yet; a key file that is unusable (wrong size, readable by others)
// is an error and is never replaced.
base::Result<std::string> protect(std::string_view plain);

// Opens a blob that protect() made. A blob that is damaged, was sealed by
// another user or on another machine, or cannot be opened because this user
// has no key fails with kind Decode. Other kinds are local faults (the key
// file cannot be read, or is unusable). Never creates a key.
base::Result<std::string> unprotect(std::string_view sealed);

}  // namespace platform
