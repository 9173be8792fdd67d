#include "shell/autostart.h"

#include "platform/files.h"
#include "base/strings.h"
#include "platform/autostart.h"
#include "platform/sys.h"

namespace shell {

std::optional<std::string> autostartCmd() {
  auto p = platform::exePathResolved();
  if (p.empty()) return std::nullopt;
  return "\"" + base::u8str(p) + "\"";
}

bool autostartMatches(const std::optional<std::string>& stored, const std::string& cmd) {
  return stored && platform::equalsIgnoringCase(base::trimView(*stored), cmd);
}

bool autostartEnabled() {
  auto cmd = autostartCmd();
  if (!cmd) return false;
  return autostartMatches(platform::autostartGet(app::kAutostartName), *cmd);
}

base::Status enableAutostart(const std::filesystem::path& dataDir) {
  auto cmd = autostartCmd();
  if (!cmd) return base::ok();
  auto r = platform::autostartSet(app::kAutostartName, *cmd);
  if (r) {
    std::error_code ec;
    std::filesystem::remove(dataDir / kOptOutMarker, ec);
  }
  return r;
}

void disableAutostart(const std::filesystem::path& dataDir) {
  platform::autostartRemove(app::kAutostartName);
  (void)platform::touchFile(dataDir / kOptOutMarker, std::filesystem::perms(0666));
}

bool userOptedOut(const std::filesystem::path& dataDir) {
  std::error_code ec;
  return std::filesystem::exists(dataDir / kOptOutMarker, ec);
}

void ensureAutostart(const std::filesystem::path& dataDir) {
  if (!autostartCmd()) return;
  if (!userOptedOut(dataDir) && !autostartEnabled()) (void)enableAutostart(dataDir);
}

}  // namespace shell
