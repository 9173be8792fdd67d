#include "app/datadir.h"

#include <atomic>

#include "app/identity.h"
#include "base/log.h"
#include "platform/files.h"
#include "platform/sys.h"

namespace app {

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
  auto dir = root / base::u8path(kDataDirName);
  (void)platform::createDirs(dir, std::filesystem::perms(0700));
  return dir;
}

void makeDataDirPrivate(const std::filesystem::path& dir) {
  if (auto r = platform::makePrivate(dir); !r) base::diagf("数据目录无法设为仅本人可用：{}", r.error().message);
}

}  // namespace app
