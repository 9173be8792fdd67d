#include "counter/manifest_sync.h"

#include <memory>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "update/manifest.h"
#include "update/patch_fetch.h"
#include "update/swap.h"

namespace counter {

namespace {

constexpr auto kNotWritableBlock = std::chrono::hours(24);
constexpr auto kDownloadBlock = std::chrono::hours(1);

void clearUpdate(const ManifestSync& s) {
  s.updErr.set("");
  s.blocks.block("", "", std::chrono::nanoseconds::zero());
}

void syncAgent(const ManifestSync& s, const update::Manifest& m) {
  const update::Entry* found = update::usableEntry(m, s.flavour);
  if (!found || !update::newerVersion(s.version, found->version)) {
    clearUpdate(s);
    return;
  }
  const update::Entry& e = *found;
  const std::filesystem::path program = s.programPath();
  std::string self = update::readSelf(program);
  // A manifest that names our own file as newer would have us restart into
  // ourselves at every sync: nothing is due.
  if (!self.empty() && base::iequalsAscii(platform::sha256Hex(self), base::trimView(e.sha256))) {
    base::diagf("清单里的吧台端 {} 就是正在运行的这一版，不用升级", e.version);
    clearUpdate(s);
    return;
  }
  const std::string key = update::blockKey(s.flavour, e.sha256);
  if (s.blocks.blockedFor(key)) return;
  base::diagf("吧台端发现新版本 {}（当前 {}）", e.version, s.version);

  if (auto w = update::preflightWritableAt(program); !w) {
    base::diagf("不下载新版吧台端：{}", w.error().message);
    std::string text =
        fmt::format("升到 {} 失败：{}（把吧台端挪到一个普通文件夹再打开一次）", e.version, w.error().message);
    s.updErr.set(text);
    s.blocks.block(key, text, kNotWritableBlock);
    return;
  }
  auto pkg = update::obtainPackage(s.http, s.pkgDir, s.base + e.url, e.sha256, e.size, self, s.stop);
  if (!pkg) {
    if (pkg.error().kind == base::ErrKind::Cancelled) return;
    base::diagf("下载新版吧台端失败: {}", pkg.error().message);
    std::string text = fmt::format("升到 {} 失败：安装包没下下来（{}）", e.version, pkg.error().message);
    s.updErr.set(text);
    s.blocks.block(key, text, kDownloadBlock);
    return;
  }
  self.clear();
  self.shrink_to_fit();
  if (s.stop.stop_requested()) return;
  s.upgrade(program, *pkg, e.version);
}

void syncClient(const ManifestSync& s, const update::Manifest& m) {
  const update::Entry* found = update::usableEntry(m, "machine");
  if (!found) return;
  const update::Entry& e = *found;
  CachedClient cached = s.relay.client();
  if (base::iequalsAscii(cached.sha256, base::trimView(e.sha256))) return;

  std::string_view patchBase = cached.bytes ? std::string_view(*cached.bytes) : std::string_view();
  auto bytes = update::downloadWithPatch(s.http, s.base + e.url, e.sha256, e.size, patchBase, s.stop);
  cached = {};
  if (!bytes) {
    if (bytes.error().kind != base::ErrKind::Cancelled) base::diagf("缓存客户端安装包失败: {}", bytes.error().message);
    return;
  }
  if (auto w = platform::writeFileAtomic(s.clientCacheFile, *bytes, std::filesystem::perms(0644)); !w)
    base::diagf("写入缓存失败: {}", w.error().message);
  auto shared = std::make_shared<const std::string>(std::move(*bytes));
  const std::size_t size = shared->size();
  s.relay.setClient(std::move(shared), e.sha256, e.version);
  base::diagf("已缓存客户端 {}（{} 字节），局域网可取", e.version, size);
}

}  // namespace

void syncFromServer(const ManifestSync& s) {
  if (s.base.empty()) return;
  auto m = update::fetchManifest(s.http, s.base, s.stop);
  if (!m) return;
  syncAgent(s, *m);
  if (s.stop.stop_requested()) return;
  syncClient(s, *m);
}

}  // namespace counter
