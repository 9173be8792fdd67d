// The media cache: the download loop that fills it, and the LAN routes that
// serve it (with the unpacked client release) and point PCs at each other.
#include <algorithm>
#include <system_error>
#include <thread>

#include "base/paths.h"
#include "base/strings.h"
#include "desk/download.h"
#include "desk/lan.h"
#include "desk/release.h"
#include "net/file_serve.h"
#include "net/form.h"
#include "net/url.h"

namespace desk {

namespace fs = std::filesystem;

namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";

void sendError(net::ServerResponse& resp, int status, std::string_view msg) {
  base::ordered_json j;
  j["error"] = msg;
  resp.send(status, kJsonType, marshal(j));
}

std::string firstQueryValue(std::string_view query, std::string_view key) {
  auto form = net::parseUrlEncoded(query);
  if (!form) return "";
  return form->value(key);
}

bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

bool badVersion(std::string_view v) {
  if (v.empty() || v.find("..") != std::string_view::npos) return true;
  for (unsigned char c : v)
    if (c < 0x20 || std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos) return true;
  return false;
}

fs::path safeJoin(const fs::path& root, std::string_view rel) {
  if (rel.empty()) return {};
  // Either separator splits: a release is unpacked for Windows PCs.
  std::vector<std::string> parts;
  std::string cur;
  for (char c : rel) {
    if (c == '/' || c == '\\') {
      if (!cur.empty()) parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  if (parts.empty()) return {};
  std::error_code ec;
  fs::path out = fs::absolute(root, ec);
  if (ec) return {};
  for (const auto& p : parts) {
    if (p == ".") continue;
    // No "..", drive letters, device names or trailing dots: names that could
    // leave the folder or alias another file are refused, not cleaned.
    if (!base::isSafeSingleName(p)) return {};
    out /= base::u8path(p);
  }
  return out;
}

// ---- the download loop ------------------------------------------------------------

void Desk::wakeDownloads() {
  std::lock_guard lk(mu_);
  dlWake_ = true;
  dlCv_.notify_all();
}

void Desk::ensureWorkers() {
  if (o_.rpc) ensureRPC();
  if (!o_.downloads) return;
  std::lock_guard lk(mu_);
  if (!enabled_ || dlRunning_ || done_.stop_requested()) return;
  // A loop that ended has cleared its flag as its last step under the lock.
  if (dlThread_.joinable()) dlThread_.join();
  dlRunning_ = true;
  dlThread_ = std::thread([this] { downloadLoop(); });
}

void Desk::stopDownloads() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    dlCv_.notify_all();
    t = std::move(dlThread_);
  }
  if (t.joinable()) t.join();
}

void Desk::downloadLoop() {
  auto stop = done_.get_token();
  while (!stop.stop_requested()) {
    {
      std::lock_guard lk(mu_);
      if (!enabled_) break;
    }
    bool failed = true;
    try {
      failed = downloadOnce();
    } catch (const std::exception& e) {
      recovered("下载", e.what());
    } catch (...) {
      recovered("下载", "未知错误");
    }
    std::unique_lock lk(mu_);
    auto wait = failed ? std::chrono::milliseconds(kPassAfterFailure) : std::chrono::milliseconds(kPassInterval);
    dlCv_.wait_for(lk, wait, [&] { return dlWake_ || stop.stop_requested() || !enabled_; });
    dlWake_ = false;
  }
  std::lock_guard lk(mu_);
  dlRunning_ = false;
}

bool Desk::downloadOnce() {
  std::shared_ptr<const Sync> s;
  bool fromCloud = false;
  {
    std::lock_guard lk(mu_);
    s = sync_;
    fromCloud = syncFromCloud_;
  }
  if (!s) return false;
  auto stop = done_.get_token();
  auto enabled = [this] { return isEnabled(); };
  auto wanted = selectDownloads(*s, cacheDir());

  DownloadEnv env;
  env.http = o_.http;
  env.limiter = &deskLimiter();
  env.stop = stop;
  env.enabled = enabled;
  env.idle = o_.stallLimit;

  std::mutex passMu;
  bool failed = false;
  std::size_t next = 0;
  auto worker = [&] {
    for (;;) {
      const Wallpaper* w = nullptr;
      {
        std::lock_guard lk(passMu);
        // No new download once the module stops or is switched off.
        if (next >= wanted.size() || stop.stop_requested() || !enabled()) return;
        w = &wanted[next++];
      }
      try {
        std::string url = resolveCloudURL(o_.apiBase, w->url);
        logf("下载壁纸 {}（{} 字节）：{}", base::escapeForLog(w->name), w->size, base::escapeForLog(url));
        auto r = download(env, url, wallpaperPath(cacheDir(), *w), w->sha256, w->size);
        if (r) {
          logf("壁纸已缓存：{}", base::escapeForLog(w->name));
        } else if (!r.error().stopped) {
          logf("下载壁纸 {} 失败：{}", base::escapeForLog(w->name), base::escapeForLog(r.error().message, 1024));
          std::lock_guard lk(passMu);
          failed = true;
        }
      } catch (const std::exception& e) {
        recovered("下载壁纸", e.what());
        std::lock_guard lk(passMu);
        failed = true;
      }
    }
  };
  {
    std::vector<std::jthread> workers;
    std::size_t n = std::min(kParallelDownloads, wanted.size());
    for (std::size_t i = 1; i < n; ++i) workers.emplace_back(worker);
    if (n > 0) worker();
  }  // every download of the pass has ended here

  if (s->clientRelease && !base::trim(s->clientRelease->version).empty() && !stop.stop_requested() &&
      !ensureClientRelease(*s->clientRelease, env))
    failed = true;

  if (fromCloud && !failed && !stop.stop_requested())
    cleanCache(*s, cacheDir(), o_.clock->wallNow(), [this](const std::string& line) { logf("{}", line); });
  return failed;
}

// ---- LAN routes -------------------------------------------------------------------

void Desk::gatedFile(const net::ServerRequest& req, net::ServerResponse& resp, const fs::path& path) {
  // Taken without waiting: a busy bar answers at once and the PC comes back.
  if (fileSlots_.fetch_sub(1) <= 0) {
    fileSlots_.fetch_add(1);
    return sendError(resp, 503, "busy");
  }
  auto release = [this] { fileSlots_.fetch_add(1); };
  auto file = net::openForServing(path);
  if (!file) {
    release();
    // A folder is "not found" too.
    if (file.error().kind == base::ErrKind::NotFound) return sendError(resp, 404, "文件不存在");
    return sendError(resp, 500, "读取文件失败：" + file.error().message);
  }
  net::serveFile(req, resp, std::move(*file), std::string(net::contentTypeFor(base::u8str(path.filename()))),
                 release);
}

void Desk::onFile(const net::ServerRequest& req, net::ServerResponse& resp) {
  std::string_view name = std::string_view(req.path).substr(std::string_view("/lan/files/").size());
  std::string_view base = name, ext;
  if (auto dot = name.find('.'); dot != std::string_view::npos && dot > 0) {
    base = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  if (!isHex64(base)) return sendError(resp, 400, "文件名无效");
  const fs::path dir = cacheDir();
  if (!ext.empty() && safeExt(ext)) {
    fs::path exact = dir / base::u8path(base::toLowerAscii(name));
    if (isFile(exact)) return gatedFile(req, resp, exact);
  }
  // Any cached extension of that file will do; a download in progress will not.
  std::string prefix = base::toLowerAscii(base) + ".";
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = base::u8str(it->path().filename());
    if (base::toLowerAscii(n).starts_with(prefix)) names.push_back(std::move(n));
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names)
    if (!base::toLowerAscii(n).ends_with(".part")) return gatedFile(req, resp, dir / base::u8path(n));
  sendError(resp, 404, "吧台尚未缓存该文件");
}

void Desk::onManifest(const net::ServerRequest& req, net::ServerResponse& resp) {
  std::optional<Manifest> m;
  {
    std::lock_guard lk(mu_);
    m = client_;
  }
  if (!m) return sendError(resp, 404, "暂无客户端发布版本");
  m->baseUrl = baseURL(req) + "/lan/client/" + net::pathSegmentEscape(m->version) + "/";
  resp.send(200, kJsonType, marshal(toJson(*m)));
}

void Desk::onClientFile(const net::ServerRequest& req, net::ServerResponse& resp) {
  std::string_view rest = std::string_view(req.path).substr(std::string_view("/lan/client/").size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return sendError(resp, 404, "未找到");
  std::string_view version = rest.substr(0, slash);
  if (badVersion(version)) return sendError(resp, 400, "版本无效");
  fs::path dir = releasesDir() / base::u8path(version);
  fs::path file = safeJoin(dir, rest.substr(slash + 1));
  // Only a release unpacked to its end (its manifest is written last) is served.
  if (file.empty() || !isFile(file) || !isFile(dir / kManifestFile)) return sendError(resp, 404, "文件不存在");
  gatedFile(req, resp, file);
}

void Desk::onPeers(const net::ServerRequest& req, net::ServerResponse& resp) {
  std::string sha = firstQueryValue(req.query, "sha256");
  if (!isHex64(sha)) return sendError(resp, 400, "sha256 无效");
  sha = base::toLowerAscii(sha);
  std::string mac = normalizeMac(firstQueryValue(req.query, "mac"));
  auto now = o_.clock->now();
  base::ordered_json j;
  j["peers"] = base::ordered_json::array();
  {
    std::lock_guard lk(mu_);
    std::vector<const Machine*> cand;
    for (const auto& [key, m] : machines_) {
      if (now - m.lastSeen > kPeerAge || m.p2pPort <= 0 || m.remoteIp.empty()) continue;
      if (base::iequalsAscii(m.mac, mac) || !m.holds(sha)) continue;
      cand.push_back(&m);
    }
    if (!cand.empty()) {
      std::sort(cand.begin(), cand.end(), [](const Machine* a, const Machine* b) {
        return base::toUpperAscii(a->mac) < base::toUpperAscii(b->mac);
      });
      auto [it, fresh] = peerRot_.try_emplace(sha, 0);
      if (!fresh) ++it->second;
      std::size_t n = cand.size();
      std::size_t start = static_cast<std::size_t>(it->second % n);
      for (std::size_t i = 0; i < std::min(n, kMaxPeers); ++i) {
        const Machine& m = *cand[(start + i) % n];
        j["peers"].push_back(fmt::format("http://{}:{}/p2p/files/{}", hostForURL(peerAddress(m)), m.p2pPort, sha));
      }
    }
  }
  resp.send(200, kJsonType, marshal(j));
}

void Desk::setClientRelease(std::optional<Manifest> m) {
  std::lock_guard lk(mu_);
  client_ = std::move(m);
}

// ---- client releases ----------------------------------------------------------------

bool Desk::ensureClientRelease(const Release& r, const DownloadEnv& env) {
  const std::string version = base::trim(r.version);
  if (badVersion(version)) {
    logf("非法的客户端版本号：{}", base::escapeForLog(version));
    return true;
  }
  // Without a digest nothing could tell a package from anything else.
  if (!isHex64(r.sha256)) {
    logf("准备客户端发布包 v{} 失败：缺少校验值", version);
    return false;
  }
  const fs::path dir = releasesDir() / base::u8path(version);
  if (isFile(dir / kManifestFile)) {
    {
      std::lock_guard lk(mu_);
      if (client_ && client_->version == version) return true;
    }
    loadLocalClientRelease();
    return true;
  }
  const fs::path zip = zipsDir() / base::u8path("client-" + version + ".zip");
  if (isFile(zip)) {
    auto digest = sha256File(zip);
    if (!digest || !base::iequalsAscii(*digest, r.sha256)) {
      std::error_code ec;
      fs::remove(zip, ec);
    }
  }
  if (!isFile(zip)) {
    logf("下载客户端发布包 v{}：{}", version, base::escapeForLog(r.url));
    auto got = download(env, resolveCloudURL(o_.apiBase, r.url), zip, r.sha256, r.size);
    if (!got) {
      if (!got.error().stopped)
        logf("准备客户端发布包 v{} 失败：{}", version, base::escapeForLog(got.error().message, 1024));
      return false;
    }
  }
  auto m = extractRelease(zip, dir, version);
  if (!m) {
    logf("准备客户端发布包 v{} 失败：{}", version, base::escapeForLog(m.error().message, 1024));
    if (m.error().badZip) {
      std::error_code ec;
      fs::remove(zip, ec);
    }
    return false;
  }
  logf("客户端 v{} 已解压，共 {} 个文件", version, m->files.size());
  loadLocalClientRelease();
  cleanupOldReleases();
  return true;
}

void Desk::loadLocalClientRelease() {
  std::optional<Release> named;
  {
    std::lock_guard lk(mu_);
    if (sync_ && sync_->clientRelease) named = *sync_->clientRelease;
  }
  std::optional<Manifest> ready;
  if (named) {
    std::string version = base::trim(named->version);
    if (!badVersion(version) && isHex64(named->sha256))
      ready = readManifest(releasesDir() / base::u8path(version) / kManifestFile);
  }
  setClientRelease(std::move(ready));
}

void Desk::cleanupOldReleases() {
  std::string current;
  {
    std::lock_guard lk(mu_);
    if (client_) current = client_->version;
  }
  pruneReleases(releasesDir(), zipsDir(), current, [this](const std::string& line) { logf("{}", line); });
}

}  // namespace desk
