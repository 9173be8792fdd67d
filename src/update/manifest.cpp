#include "update/manifest.h"

#include <algorithm>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/digest.h"

namespace update {

bool isSha256Hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string Entry::fault() const {
  if (sha256.empty()) return "没有校验值";
  if (!isSha256Hex(base::trimView(sha256)))
    return fmt::format("校验值不是 64 位十六进制数：{}", base::escapeForLog(sha256, 80));
  if (!url.starts_with('/') || url.starts_with("//") || url.find_first_of("\\\r\n") != std::string::npos)
    return fmt::format("下载路径不对：{}", base::escapeForLog(url, 200));
  return {};
}

bool Entry::usable() const {
  return fault().empty();
}

const Entry* usableEntry(const Manifest& m, std::string_view name) {
  auto it = m.find(name);
  if (it == m.end()) return nullptr;
  std::string why = it->second.fault();
  if (why.empty()) return &it->second;
  // Once per distinct fault: the manifest is read every 15 minutes.
  static std::mutex mu;
  static std::set<std::string> told;
  std::string line = fmt::format("清单里的 {} 条目不能用（{}），跳过", base::escapeForLog(name, 80), why);
  {
    std::lock_guard lk(mu);
    if (told.size() > 256) told.clear();
    if (!told.insert(line).second) return nullptr;
  }
  base::diag(line);
  return nullptr;
}

base::Result<Manifest> parseManifest(std::string_view body) {
  auto j = base::parseJson(body);
  if (!j) return base::fail(j.error());
  if (!j->is_object()) return base::fail("清单不是 JSON 对象", base::ErrKind::Decode);
  Manifest m;
  for (const auto& [name, v] : j->items()) {
    if (!v.is_object()) continue;
    Entry e;
    base::take(v, "version", e.version);
    base::take(v, "sha256", e.sha256);
    base::take(v, "size", e.size);
    base::take(v, "url", e.url);
    m.emplace(name, std::move(e));
  }
  return m;
}

base::Result<Manifest> fetchManifest(platform::HttpClient& http, std::string_view base, std::stop_token stop) {
  platform::HttpRequest req;
  req.url = std::string(base) + "/download/manifest.json";
  req.timeout = kManifestTimeout;
  req.maxBody = kMaxManifest;
  req.stop = stop;
  auto resp = http.send(req);
  if (!resp) {
    if (resp.error().kind == base::ErrKind::TooLarge)
      return base::fail(fmt::format("清单超过 {} 字节", kMaxManifest), base::ErrKind::Decode);
    return base::fail(resp.error());
  }
  if (resp->status != 200)
    return base::fail(fmt::format("清单响应 {}", resp->status), base::ErrKind::Status, resp->status);
  return parseManifest(resp->body);
}

namespace {

std::vector<std::int64_t> versionParts(std::string_view v) {
  std::vector<std::int64_t> out;
  for (const auto& part : base::split(base::trimView(v), '.')) {
    std::string_view p = base::trimView(part);
    std::int64_t n = 0;
    bool number = !p.empty();
    for (char c : p) {
      if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) {
        number = false;
        break;
      }
      n = n * 10 + (c - '0');
    }
    out.push_back(number ? n : 0);
  }
  return out;
}

}  // namespace

bool newerVersion(std::string_view current, std::string_view candidate) {
  auto a = versionParts(current), b = versionParts(candidate);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    std::int64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return y > x;
  }
  return false;
}

base::Status checkSize(std::int64_t expected, std::uint64_t actual) {
  if (expected >= 1 && static_cast<std::uint64_t>(expected) != actual)
    return base::fail(fmt::format("体积不符：期望 {} 实际 {}", expected, actual), base::ErrKind::Decode);
  return base::ok();
}

base::Status checkDigest(std::string_view expected, std::string_view bytes) {
  std::string actual = platform::sha256Hex(bytes);
  if (!base::iequalsAscii(actual, base::trimView(expected)))
    return base::fail(fmt::format("校验不符：期望 {} 实际 {}", expected, actual), base::ErrKind::Decode);
  return base::ok();
}

base::Result<std::string> downloadVerified(platform::HttpClient& http, const std::string& url, std::string_view sha256,
                                           std::int64_t size, std::stop_token stop) {
  platform::HttpRequest req;
  req.url = url;
  req.timeout = kPackageTimeout;
  req.maxBody = kMaxPackage;
  req.stop = stop;
  auto resp = http.send(req);
  if (!resp) {
    // The body is read only up to the cap: what is longer fails the size
    // check where a size is known.
    if (resp.error().kind == base::ErrKind::TooLarge && size >= 1)
      if (auto s = checkSize(size, kMaxPackage); !s) return base::fail(s.error());
    return base::fail(resp.error());
  }
  if (resp->status != 200)
    return base::fail(fmt::format("下载响应 {}", resp->status), base::ErrKind::Status, resp->status);
  if (auto s = checkSize(size, resp->body.size()); !s) return base::fail(s.error());
  if (auto s = checkDigest(sha256, resp->body); !s) return base::fail(s.error());
  return std::move(resp->body);
}

}  // namespace update
