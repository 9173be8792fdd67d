#include "update/patch_fetch.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "platform/digest.h"
#include "update/manifest.h"
#include "update/patch.h"

namespace update {

std::string patchUrl(std::string_view packageUrl, std::string_view oldSha, std::string_view wantedSha) {
  return fmt::format("{}/patch?from={}&to={}", packageUrl, base::toLowerAscii(oldSha),
                     base::toLowerAscii(base::trimView(wantedSha)));
}

base::Result<std::string> fetchViaPatch(platform::HttpClient& http, const std::string& packageUrl,
                                        std::string_view sha256, std::int64_t size, std::string_view old,
                                        std::stop_token stop) {
  std::string oldSha = platform::sha256Hex(old);
  if (base::iequalsAscii(oldSha, base::trimView(sha256))) return std::string(old);

  // One bound for the patch and for the file it rebuilds.
  const std::uint64_t limit = size >= 1 ? std::min<std::uint64_t>(size, kMaxPackage) : kMaxPackage;
  platform::HttpRequest req;
  req.url = patchUrl(packageUrl, oldSha, sha256);
  req.timeout = kPatchTimeout;
  req.maxBody = limit;
  req.stop = stop;
  auto resp = http.send(req);
  if (!resp) return base::fail(resp.error());
  if (resp->status != 200)
    return base::fail(fmt::format("服务器没有这一版的补丁（{}）", resp->status), base::ErrKind::Status, resp->status);

  auto rebuilt = applyPatch(old, resp->body, limit);
  if (!rebuilt) return base::fail(rebuilt.error());
  if (auto s = checkSize(size, rebuilt->size()); !s) return base::fail(s.error());
  if (auto s = checkDigest(sha256, *rebuilt); !s) return base::fail(s.error());
  base::diagf("增量升级：补丁 {} 字节，省下整包 {} 字节", resp->body.size(), rebuilt->size());
  return rebuilt;
}

base::Result<std::string> downloadWithPatch(platform::HttpClient& http, const std::string& packageUrl,
                                            std::string_view sha256, std::int64_t size, std::string_view old,
                                            std::stop_token stop) {
  if (!old.empty()) {
    auto viaPatch = fetchViaPatch(http, packageUrl, sha256, size, old, stop);
    if (viaPatch) return viaPatch;
    if (viaPatch.error().kind == base::ErrKind::Cancelled) return viaPatch;
    base::diagf("增量补丁没用上（{}），改下整包", viaPatch.error().message);
  }
  return downloadVerified(http, packageUrl, sha256, size, stop);
}

}  // namespace update
