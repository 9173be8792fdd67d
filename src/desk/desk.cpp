#include "desk/desk.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "app/lanaddr.h"
#include "base/strings.h"
#include "platform/files.h"
#include "platform/sys.h"

namespace desk {

namespace fs = std::filesystem;

std::optional<Digest> digestOf(std::string_view hex) {
  if (!isHex64(hex)) return std::nullopt;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  Digest d{};
  for (std::size_t i = 0; i < d.size(); ++i)
    d[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return d;
}

std::string hexOf(const Digest& d) {
  return base::hexLower(std::span<const std::uint8_t>(d));
}

bool Machine::holds(std::string_view hex) const {
  auto d = digestOf(hex);
  return d && std::binary_search(have.begin(), have.end(), *d);
}

Desk::Desk(Options o)
    : o_(std::move(o)), log_(o_.dir / kLogFile, kLogCap, platform::LogOverflow::RotateToDotOne, *o_.clock) {
  if (!o_.machineGuid) o_.machineGuid = [] { return platform::machineGuid(); };
  if (!o_.lanAddrs) o_.lanAddrs = [] { return app::lanIPv4s(); };
  onStop_.emplace(o_.stop, [this] {
    done_.request_stop();
    std::lock_guard lk(mu_);
    dlCv_.notify_all();
    rpcCv_.notify_all();
  });
}

Desk::~Desk() {
  done_.request_stop();
  stopDownloads();
  stopRPC();
  stopLAN();
}

bool Desk::isEnabled() const {
  std::lock_guard lk(mu_);
  return enabled_;
}

bool Desk::hasToken() const {
  std::lock_guard lk(mu_);
  return !token_.empty();
}

std::shared_ptr<const Sync> Desk::sync() const {
  std::lock_guard lk(mu_);
  return sync_;
}

void Desk::requestSync() {
  {
    std::lock_guard lk(mu_);
    needSync_ = true;
    ++syncGen_;
    syncNow_ = true;
  }
  if (o_.wake) o_.wake();
}

bool Desk::takeSyncNow() {
  std::lock_guard lk(mu_);
  return std::exchange(syncNow_, false);
}

void Desk::recovered(std::string_view where, std::string_view what) {
  logf("云桌面模块出错已拦下（{}）：{}", where, base::escapeForLog(what, 1024));
}

CallResult<std::string> Desk::api(Call c) {
  {
    std::lock_guard lk(mu_);
    c.token = token_;
  }
  // The module's own stop (which the program's stop also sets).
  c.stop = done_.get_token();
  if (!o_.http || o_.apiBase.empty()) return std::unexpected(CallError{0, "没有配置云端地址"});
  return callApi(*o_.http, o_.apiBase, c);
}

// ---- identity and switch-off ------------------------------------------------

std::string Desk::barID() {
  if (auto guid = o_.machineGuid(); guid && !base::trim(*guid).empty()) return "counter-" + base::trim(*guid);
  std::lock_guard lk(idMu_);
  fs::path file = o_.dir / kBarIdFile;
  if (auto held = platform::readFileCapped(file, 4096)) {
    std::string t = base::trim(*held);
    if (!t.empty()) return t;
  }
  std::uint8_t raw[16];
  platform::randomBytes(raw);
  std::string id = "counter-" + base::hexLower(std::span<const std::uint8_t>(raw));
  (void)platform::createDirs(o_.dir);
  if (auto w = platform::writeFileAtomic(file, id, fs::perms(0644)); !w)
    logf("保存本机标识失败：{}", w.error().message);
  return id;
}

base::WallTime Desk::offUntil() const {
  auto text = platform::readFileCapped(o_.dir / kOffFile, 64);
  if (!text) return {};
  std::string t = base::trim(*text);
  std::int64_t secs = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), secs);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return {};
  // Seconds since the epoch far outside any clock's range are not a time.
  if (secs < -(std::int64_t{1} << 40) || secs > (std::int64_t{1} << 40)) return {};
  base::WallTime until = base::WallTime(std::chrono::seconds(secs)) + kOffFor;
  base::WallTime cap = o_.clock->wallNow() + kOffFor;
  return until > cap ? cap : until;
}

void Desk::turnOff(std::string_view message) {
  (void)platform::createDirs(o_.dir);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(o_.clock->wallNow().time_since_epoch()).count();
  if (auto w = platform::writeFileAtomic(o_.dir / kOffFile, std::to_string(now), fs::perms(0644)); !w)
    logf("记录停用时间失败：{}", w.error().message);
  bool was = false;
  {
    std::lock_guard lk(mu_);
    was = enabled_;
    enabled_ = false;
    token_.clear();
    sync_.reset();
    syncRaw_.clear();
    needSync_ = true;
    forgetMachinesLocked();
  }
  stopLAN();
  wakeDownloads();  // the download loop sees the switch-off and ends
  std::string msg = base::escapeForLog(message);
  if (was) {
    std::error_code ec;
    fs::remove(o_.dir / kLastSyncFile, ec);
    logf("云桌面已对本店关闭（{}），局域网服务已停", msg);
  } else {
    logf("云桌面未对本店开放（{}），一小时后再问", msg);
  }
}

// ---- the main loop's pass ---------------------------------------------------

void Desk::bootFromCache() {
  if (offUntil() > o_.clock->wallNow()) return;
  auto raw = platform::readFileCapped(o_.dir / kLastSyncFile, kMaxReply);
  if (!raw) return;
  auto s = parseSync(*raw);
  if (!s) {
    logf("缓存配置读不出来：{}", s.error().message);
    return;
  }
  std::int64_t version = s->configVersion;
  applySync(std::move(*s), std::move(*raw), false);
  logf("已加载缓存配置，版本 {}", version);
  {
    std::lock_guard lk(mu_);
    enabled_ = true;
  }
  ensureLAN();
  ensureWorkers();
}

std::chrono::milliseconds Desk::step() {
  using namespace std::chrono;
  auto off = offUntil() - o_.clock->wallNow();
  if (off > base::WallTime::duration::zero()) return ceil<milliseconds>(off);

  std::string code = base::trim(o_.code ? o_.code() : std::string());
  if (code.empty()) return kNoCodeDelay;

  bool haveToken = false;
  {
    std::lock_guard lk(mu_);
    if (!token_.empty() && loginCode_ != code) token_.clear();
    haveToken = !token_.empty();
  }
  if (!haveToken) {
    if (auto e = login(code)) return onLoginError(*e);
  }

  ensureLAN();
  ensureWorkers();
  pruneMachines();

  bool syncDue = false, reportDue = false;
  {
    std::lock_guard lk(mu_);
    syncDue = needSync_ || !sync_;
    reportDue = lan_ && (!lastReport_ || o_.clock->now() - *lastReport_ >= o_.reportAge);
  }
  std::optional<CallError> failed;
  milliseconds delay = o_.stepDelay;
  if (syncDue) {
    failed = cloudSync();
  } else if (reportDue) {
    auto changed = cloudReport();
    if (!changed)
      failed = changed.error();
    else if (*changed)
      delay = milliseconds(0);
  }

  if (failed) {
    const CallError& err = *failed;
    if (err.status == 401 || err.status == 403) {
      std::int64_t n = 0;
      {
        std::lock_guard lk(mu_);
        token_.clear();
        n = ++reauthFails_;
      }
      logf("云端认证失败（{}）：{}", err.status, base::escapeForLog(err.msg));
      return reauthDelay(n);
    }
    std::int64_t n = 0;
    {
      std::lock_guard lk(mu_);
      n = ++failures_;
    }
    logf("云端通信失败（第 {} 次）：{}", n, base::escapeForLog(err.text()));
    return failureDelay(n);
  }
  std::lock_guard lk(mu_);
  failures_ = 0;
  reauthFails_ = 0;
  return delay;
}

std::optional<CallError> Desk::login(const std::string& code) {
  {
    std::lock_guard lk(mu_);
    token_.clear();
  }
  base::ordered_json body;
  body["bar_id"] = barID();
  body["code"] = code;
  body["version"] = kProtocolVersion;
  auto raw =
      api({.method = "POST", .path = "/api/bar/login", .body = marshal(body), .timeout = std::chrono::seconds(15)});
  if (!raw) return raw.error();
  auto j = decodeReply(*raw);
  if (!j) return j.error();
  std::string token;
  std::optional<Cafe> cafe;
  if (j->is_object()) {
    base::take(*j, "token", token);
    if (auto it = j->find("cafe"); it != j->end() && it->is_object()) cafe = parseCafe(*it);
  }
  if (token.empty()) return CallError{500, "登录响应中没有 token"};

  std::error_code ec;
  fs::remove(o_.dir / kOffFile, ec);
  bool was = false;
  {
    std::lock_guard lk(mu_);
    token_ = token;
    loginCode_ = code;
    loginCafe_ = cafe;
    was = enabled_;
    enabled_ = true;
    needSync_ = true;
    failures_ = 0;
    authFails_ = 0;
  }
  std::string name = base::escapeForLog(cafe ? cafe->name : "");
  if (was)
    logf("登录云端成功：{}", name);
  else
    logf("云桌面已对本店开放，登录云端成功：{}", name);
  return std::nullopt;
}

std::chrono::milliseconds Desk::onLoginError(const CallError& e) {
  if (e.status == 403 || e.status == 404) {
    turnOff(e.msg);
    return kOffFor;
  }
  if (e.status == 400 || e.status == 401 || e.status == 429) {
    std::int64_t n = 0;
    {
      std::lock_guard lk(mu_);
      n = ++authFails_;
    }
    auto d = loginRejectDelay(n);
    logf("云桌面登录被拒（{}）：{}，{}后再试", e.status, base::escapeForLog(e.msg), compactDuration(d));
    return d;
  }
  std::int64_t n = 0;
  {
    std::lock_guard lk(mu_);
    n = ++failures_;
  }
  logf("云桌面登录失败（第 {} 次）：{}", n, base::escapeForLog(e.text()));
  return failureDelay(n);
}

void Desk::pruneMachines() {
  auto now = o_.clock->now();
  std::lock_guard lk(mu_);
  pruneLocked(now);
}

std::size_t Desk::pruneLocked(base::SteadyTime now) {
  std::size_t n = 0;
  bool pruned = false;
  for (auto it = machines_.begin(); it != machines_.end();) {
    if (now - it->second.lastSeen > kMachineSilence) {
      haveTotal_ -= it->second.have.size();
      tuningTotal_ -= it->second.tuning.size();
      it = machines_.erase(it);
      ++n;
      pruned = true;
    } else {
      ++it;
    }
  }
  // Rotation counters go with the PCs: a file no PC holds any more needs none.
  if (pruned) prunePeerRotLocked();
  return n;
}

void Desk::prunePeerRotLocked() {
  for (auto it = peerRot_.begin(); it != peerRot_.end();) {
    bool held = std::any_of(machines_.begin(), machines_.end(), [&](const auto& m) { return m.second.holds(it->first); });
    it = held ? std::next(it) : peerRot_.erase(it);
  }
}

void Desk::forgetMachinesLocked() {
  machines_.clear();
  peerRot_.clear();
  haveTotal_ = 0;
  tuningTotal_ = 0;
}

// ---- configuration ----------------------------------------------------------

std::optional<CallError> Desk::cloudSync() {
  std::uint64_t gen = 0;
  {
    std::lock_guard lk(mu_);
    gen = syncGen_;
  }
  auto raw = api({.method = "GET", .path = "/api/bar/sync", .timeout = std::chrono::seconds(30)});
  if (!raw) return raw.error();
  auto s = parseSync(*raw);
  if (!s) return CallError{0, "同步的配置无法识别：" + s.error().message};
  logf("同步配置成功，版本 {}，壁纸 {} 个，客户端版本 {}", s->configVersion, s->wallpapers.size(),
       base::escapeForLog(s->clientRelease ? s->clientRelease->version : ""));
  applySync(std::move(*s), std::move(*raw), true, gen);
  return std::nullopt;
}

void Desk::applySync(Sync s, std::string raw, bool fromCloud, std::optional<std::uint64_t> gen) {
  if (fromCloud) {
    (void)platform::createDirs(o_.dir);
    if (auto w = platform::writeFileAtomic(o_.dir / kLastSyncFile, raw, fs::perms(0644)); !w)
      logf("保存配置缓存失败：{}", w.error().message);
  }
  auto held = std::make_shared<const Sync>(std::move(s));
  {
    std::lock_guard lk(mu_);
    sync_ = std::move(held);
    syncRaw_ = std::move(raw);
    if (fromCloud) {
      dlWake_ = true;  // a new configuration may name new media
      dlCv_.notify_all();
      syncFromCloud_ = true;
      // A sync asked for while this one ran is still owed: keep it pending.
      if (!gen || *gen == syncGen_) needSync_ = false;
    }
  }
  loadLocalClientRelease();
}

std::string Desk::cafeName() const {
  std::lock_guard lk(mu_);
  if (sync_ && sync_->cafe) return sync_->cafe->name;
  if (loginCafe_) return loginCafe_->name;
  return "";
}

std::size_t Desk::machineCount() const {
  std::lock_guard lk(mu_);
  return machines_.size();
}

std::optional<Machine> Desk::machine(std::string_view mac) const {
  std::lock_guard lk(mu_);
  auto it = machines_.find(normalizeMac(mac));
  if (it == machines_.end()) return std::nullopt;
  return it->second;
}

}  // namespace desk
