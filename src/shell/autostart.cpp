#include "shell/autostart.h"

#include "base/files.h"
#include "base/strings.h"
#include "platform/autostart.h"
#include "platform/sys.h"
#include "shell/datadir.h"

namespace shell {

std::optional<std::string> autostartCmd() {
  auto p = plat::exePathResolved();
  if (p.empty()) return std::nullopt;
  return "\"" + hv::u8str(p) + "\"";
}

bool autostartMatches(const std::optional<std::string>& stored, const std::string& cmd) {
  return stored && hv::iequalsAscii(hv::trimView(*stored), cmd);
}

bool autostartEnabled() {
  auto cmd = autostartCmd();
  if (!cmd) return false;
  return autostartMatches(plat::autostartGet(kAutostartName), *cmd);
}

hv::Status enableAutostart() {
  auto cmd = autostartCmd();
  if (!cmd) return hv::ok();
  auto r = plat::autostartSet(kAutostartName, *cmd);
  if (r) {
    std::error_code ec;
    std::filesystem::remove(dataDir() / kOptOutMarker, ec);
  }
  return r;
}

void disableAutostart() {
  plat::autostartRemove(kAutostartName);
  (void)plat::touchFile(dataDir() / kOptOutMarker, std::filesystem::perms(0666));
}

bool userOptedOut() {
  std::error_code ec;
  return std::filesystem::exists(dataDir() / kOptOutMarker, ec);
}

void ensureAutostart() {
  if (!autostartCmd()) return;
  if (!userOptedOut() && !autostartEnabled()) (void)enableAutostart();
}

}  // namespace shell
