#include "shell/datadir.h"

#include <atomic>

#include "base/files.h"
#include "base/log.h"
#include "base/version.h"
#include "platform/sys.h"

namespace shell {

std::filesystem::path dataDir() {
  std::filesystem::path root;
  if (auto v = platform::env("LOCALAPPDATA"); v && !v->empty()) root = base::u8path(*v);
  if (root.empty()) root = platform::knownDir(platform::Known::UserConfig);
  if (root.empty()) {
    // No LOCALAPPDATA and no home folder: fall back to the private runtime
    // folder so that the agent still runs, and say so once.
    root = platform::knownDir(platform::Known::Runtime);
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
      base::diagf("找不到用户数据目录（LOCALAPPDATA 和 HOME 都没有设置），改用 {}", base::u8str(root));
  }
  auto dir = root / base::kDataDirName;
  (void)base::createDirs(dir, std::filesystem::perms(0755));
  return dir;
}

}  // namespace shell
