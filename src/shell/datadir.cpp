#include "shell/datadir.h"

#include <atomic>

#include "base/files.h"
#include "base/log.h"
#include "base/version.h"
#include "platform/sys.h"

namespace shell {

std::filesystem::path dataDir() {
  std::filesystem::path base;
  if (auto v = plat::env("LOCALAPPDATA"); v && !v->empty()) base = hv::u8path(*v);
  if (base.empty()) base = plat::knownDir(plat::Known::UserConfig);
  if (base.empty()) {
    // No LOCALAPPDATA and no home folder: fall back to the private runtime
    // folder so that the agent still runs, and say so once.
    base = plat::knownDir(plat::Known::Runtime);
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
      hv::diagf("找不到用户数据目录（LOCALAPPDATA 和 HOME 都没有设置），改用 {}", hv::u8str(base));
  }
  auto dir = base / hv::kDataDirName;
  (void)hv::createDirs(dir, std::filesystem::perms(0755));
  return dir;
}

}  // namespace shell
