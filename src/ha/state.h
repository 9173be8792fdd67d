// What the home-automation host remembers between runs: whether a server is
// set up, where it is, how we log in to it (the password and refresh token
// sealed for this user) and which cloud jobs already ran. One JSON file,
// "ha/state.json" in the data directory, always replaced whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/result.h"

namespace ha {

inline constexpr const char* kStateDir = "ha";
inline constexpr const char* kStateFile = "state.json";
inline constexpr const char* kErrEmptySecret = "空";
inline constexpr const char* kErrForeignSecret = "本地凭据无法解密（Windows 用户可能已变更）";

struct Local {
  std::string token;
  std::string failToken;
  bool done = false;
  std::string dir;
  std::string mac;
  bool unpacked = false;
  std::string base;
  std::string ver;
  std::string user;
  std::string secret;  // sealed bytes
  bool coreSet = false;
  bool adopted = false;
  bool pwSet = false;
  std::optional<base::WallTime> backupAt;  // none: no backup yet
  std::int64_t backupSize = 0;
  bool restorePending = false;
  std::string restoreBase;
  std::string restoreUser;
  std::string restoreSecret;  // sealed bytes

  bool operator==(const Local&) const = default;
};

// The file's text: members in a fixed order, two-space indent, no newline
// at the end; the optional members only when set.
std::string encodeLocal(const Local& l);
// Lenient: a member of the wrong type stays empty, the others load. nullopt
// when the text is not JSON at all (or not an object).
std::optional<Local> decodeLocal(std::string_view text);

// The password and refresh token in a sealed record.
struct Credentials {
  std::string password;
  std::string refresh;
};
// Opens `sealed` (the state's `secret` or `restoreSecret`): "空" when empty;
// a record this user cannot open gives kErrForeignSecret.
base::Result<Credentials> openSecret(std::string_view sealed);
// Seals a new record; nothing changes on failure.
base::Result<std::string> sealSecret(const Credentials& c);
base::Result<Credentials> secret(const Local& l);
base::Status setSecret(Local& l, std::string_view password, std::string_view refresh);

// The state file of one data directory. Every change goes through `update`,
// under one lock for the whole process: load, change, save, so two tasks
// changing different members never undo each other.
class StateStore {
 public:
  using Log = std::function<void(const std::string&)>;
  StateStore(std::filesystem::path dataDir, Log log);

  // "ha/state.json", creating the folder (owner only) when missing.
  std::filesystem::path path() const;
  // Never fails: no file, or one that cannot be read, is the empty record. A
  // file that is not JSON is first moved aside under a name of its own (and
  // logged), so that the next save cannot destroy what was sealed in it.
  Local load() const;
  // Replaces the file whole (owner read and write only); a failed write
  // leaves the old file and is logged.
  void save(const Local& l) const;

  // Load, change, save, under the process-wide lock; returns what was saved.
  Local update(const std::function<void(Local&)>& change) const;

 private:
  Local loadLocked() const;
  void saveLocked(const Local& l) const;

  std::filesystem::path dataDir_;
  Log log_;
};

}  // namespace ha
