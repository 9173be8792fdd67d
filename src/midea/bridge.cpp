#include "midea/bridge.h"

#include <algorithm>
#include <atomic>
#include <set>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/strings.h"
#include "net/url.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/sys.h"
#include "update/manifest.h"

namespace midea {

namespace {

using namespace std::chrono_literals;
using base::json;

constexpr auto kHealthTimeout = 2s;
constexpr auto kCloudTimeout = 15s;
constexpr auto kExecTimeout = 30s;
constexpr auto kStateTimeout = 20s;
constexpr auto kDiscoverTimeout = 60s;
constexpr std::uint64_t kMaxCloudReply = 4ull << 20;
constexpr std::uint64_t kMaxVersionFile = 4096;
constexpr std::uint64_t kMaxKeyFile = 65536;

// Typed reading of a decoded reply: a member that is missing or null keeps
// its zero value, one of another type makes the whole reply undecodable.
bool member(const json& o, const char* k, bool& out) {
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}
bool member(const json& o, const char* k, std::string& out) {
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
bool member(const json& o, const char* k, std::int64_t& out) {
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    out = it->get<std::int64_t>();
    return true;
  }
  return false;
}

// The first JSON value of a reply, which must be an object.
std::optional<json> object(std::string_view body) {
  auto j = base::parseFirstJson(body);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

}  // namespace

std::string authCode(std::string_view err) {
  if (err.find("登录失败") != std::string_view::npos || err.find("通道") != std::string_view::npos) return "auth_cloud";
  if (err.find("没有返回") != std::string_view::npos || err.find("为空") != std::string_view::npos) return "auth_none";
  return "auth_busy";
}

bool safeKeyId(std::string_view id) {
  if (id.empty() || id.find_first_of("/\\:") != std::string_view::npos) return false;
  return base::isSafeSingleName(id) && base::isSafeSingleName(std::string(id) + ".json");
}

std::vector<std::string> scannedNets(const std::vector<platform::Iface>& ifaces, std::string_view extra) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](std::string n) {
    if (seen.insert(n).second) out.push_back(std::move(n));
  };
  for (const auto& i : ifaces) {
    if (!i.up || i.loopback) continue;
    for (const auto& a : i.addrs) {
      if (a.ip.size() != 4 || a.mask.size() != 4) continue;
      std::uint32_t m = (std::uint32_t(a.mask[0]) << 24) | (std::uint32_t(a.mask[1]) << 16) |
                        (std::uint32_t(a.mask[2]) << 8) | a.mask[3];
      // Only a contiguous mask names a network.
      if ((~m & (~m + 1)) != 0) continue;
      int prefix = std::popcount(m);
      add(fmt::format("{}.{}.{}.{}/{}", a.ip[0] & a.mask[0], a.ip[1] & a.mask[1], a.ip[2] & a.mask[2],
                      a.ip[3] & a.mask[3], prefix));
    }
  }
  // ASCII and full-width commas and semicolons.
  std::string text(extra);
  for (std::string_view wide : {"，", "；"})
    for (auto p = text.find(wide); p != std::string::npos; p = text.find(wide, p)) text.replace(p, wide.size(), ",");
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find_first_of(",;", start);
    if (end == std::string::npos) end = text.size();
    std::string part(base::trimView(std::string_view(text).substr(start, end - start)));
    if (!part.empty()) add(part);
    start = end + 1;
  }
  return out;
}

// The executor this bridge started. `ended` is set once it has ended; until
// then its id stays ours (the watcher collects it only afterwards), so a
// stop never ends a stranger that took the id over.
struct Bridge::Proc {
  std::mutex mu;
  platform::Child child;
  bool ended = false;
};

Bridge::Bridge(Env env) : env_(std::move(env)), log_(env_.dataDir) {}

Bridge::~Bridge() {
  stop_.request_stop();
  // Side tasks first: an ensure that is still running may start a process,
  // which the stop below then ends.
  for (;;) {
    std::vector<Task> tasks;
    {
      std::lock_guard lk(tasksMu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) break;
    for (auto& t : tasks) {
      if (t.watcher) stopExecutor();
      t.thread.join();
    }
  }
  stopExecutor();
}

void Bridge::spawnTask(std::function<void()> task, bool watcher) {
  std::lock_guard lk(tasksMu_);
  // Forget the tasks that have ended.
  std::erase_if(tasks_, [](Task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([task = std::move(task), done] {
                          try {
                            task();
                          } catch (...) {
                          }
                          done->store(true);
                        }),
                        done, watcher});
}

std::string Bridge::code() const { return env_.cafeCode ? env_.cafeCode() : std::string(); }

// --- The executor's lifecycle.

void Bridge::apply(std::string_view eco) {
  bool on = eco == "midea";
  {
    std::lock_guard lk(mu_);
    mode_ = eco;
  }
  if (on)
    spawnTask([this] { ensure(); });
  else
    stopExecutor();
}

bool Bridge::active() const {
  std::lock_guard lk(mu_);
  return mode_ == "midea";
}

Bridge::Holder Bridge::holder() {
  long child = 0;
  {
    std::lock_guard lk(mu_);
    if (proc_) {
      std::lock_guard plk(proc_->mu);
      if (!proc_->ended) child = proc_->child.pid();
    }
  }
  const fs::path exe = env_.dataDir / kExecutorFile;
  std::lock_guard lk(holderMu_);
  auto listeners = env_.listeners(static_cast<std::uint16_t>(kPort), child ? child : trusted_);
  std::string foreign;
  if (!listeners) {
    foreign = fmt::format("端口表读不出来（{}）", listeners.error().message);
  } else {
    for (const auto& l : *listeners) {
      // The one this bridge started; where the system names no owners at
      // all, the port is taken as its while it runs.
      if (child && (l.pid == child || (l.pid == 0 && l.ownersUnnamed))) continue;
      bool ourFile = l.pid > 0 && platform::samePath(l.program, exe);
      if (ourFile && l.pid == trusted_) continue;
      if (ourFile && executorFileVerified()) {
        trusted_ = l.pid;
        continue;
      }
      if (l.pid > 0)
        foreign = fmt::format("进程 {}（{}）", l.pid, l.program.empty() ? "程序不明" : base::u8str(l.program));
      else
        foreign = "一个看不到进程的程序（可能属于别的用户）";
      break;
    }
  }
  if (foreign.empty()) {
    if (!foreign_.empty()) log_.logf("执行器端口 {} 不再被其他程序占用", kPort);
    foreign_.clear();
    return listeners->empty() ? Holder::Nobody : Holder::Ours;
  }
  if (foreign != foreign_) {
    log_.logf("执行器端口 {} 被{}占用，不启动执行器，也不向它发送任何请求", kPort, foreign);
    foreign_ = foreign;
  }
  return Holder::Foreign;
}

// The executor file is what its version file names: the digest after ":".
bool Bridge::executorFileVerified() {
  auto ver = platform::readFileCapped(env_.dataDir / kVersionFile, kMaxVersionFile);
  if (!ver) return false;
  auto colon = ver->rfind(':');
  if (colon == std::string::npos) return false;
  auto bytes = platform::readFileCapped(env_.dataDir / kExecutorFile, update::kMaxPackage);
  return bytes && update::checkDigest(std::string_view(*ver).substr(colon + 1), *bytes).has_value();
}

base::Result<platform::HttpResponse> Bridge::execCall(const std::string& method, const std::string& path,
                                                      std::optional<std::string> body, std::chrono::milliseconds limit,
                                                      std::uint64_t cap) {
  // Nothing, not even a health check, goes to another program.
  if (holder() == Holder::Foreign) return base::fail(kPortTaken, base::ErrKind::Unavailable);
  platform::HttpRequest req;
  req.method = method;
  req.url = env_.executor + path;
  req.timeout = limit;
  req.maxBody = cap;
  req.proxy = platform::Proxy::None;
  req.stop = stop_.get_token();
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(*body);
  }
  return env_.cloud->http().send(req);
}

bool Bridge::alive() {
  auto r = execCall("GET", "/health", std::nullopt, kHealthTimeout, 4096);
  return r && r->status == 200;
}

Bridge::Info Bridge::info() {
  Info i;
  i.alive = alive();
  if (auto v = platform::readFileCapped(env_.dataDir / kVersionFile, kMaxVersionFile)) {
    auto t = base::trimView(*v);
    i.version = std::string(t.substr(0, t.find(':')));
  }
  if (i.alive && i.version.empty()) i.version = "?";
  return i;
}

void Bridge::ensure() {
  std::lock_guard one(ensureMu_);
  {
    std::lock_guard lk(mu_);
    if (proc_) {
      std::lock_guard plk(proc_->mu);
      if (!proc_->ended) return;
    }
  }
  // Another program holds the port: nothing is started (it could not
  // listen), and nothing is sent there.
  if (holder() == Holder::Foreign) return;
  if (alive()) {
    // One left from an earlier run, or started by hand, running our
    // verified file: used as it is.
    authRestore();
    return;
  }
  authRestore();
  if (stop_.stop_requested()) return;
  if (auto r = install(); !r) return;

  const fs::path exe = env_.dataDir / kExecutorFile;
  const fs::path data = env_.dataDir / kDataDir;
  if (auto d = platform::createDirs(data); !d) log_.logf("建执行器目录失败: {}", d.error().message);
  platform::SpawnOpts opts{.program = exe,
                           .args = {"--port", std::to_string(kPort), "--data", base::u8str(data)},
                           .cwd = env_.dataDir,
                           .env = std::nullopt,
                           .hidden = true};
  auto child = platform::spawn(opts);
  if (!child) {
    log_.logf("执行器拉不起来: {}", child.error().message);
    return;
  }
  auto proc = std::make_shared<Proc>();
  proc->child = std::move(*child);
  {
    std::lock_guard lk(mu_);
    proc_ = proc;
  }
  spawnTask(
      [this, proc] {
        platform::waitChildEnded(proc->child);
        {
          std::lock_guard plk(proc->mu);
          proc->ended = true;
          platform::waitChild(proc->child, 0ms);
        }
        log_.logf("执行器退出了");
      },
      true);
  log_.logf("执行器已启动 :{}", kPort);
  // Quitting meanwhile: nothing may outlive the agent that it started.
  if (stop_.stop_requested()) stopExecutor();
}

// The manifest's executor, unless the installed one is it: checked against
// the version file and against the file's own digest, so a changed program
// is fetched again instead of being run.
base::Status Bridge::install() {
  auto manifest = update::fetchManifest(env_.cloud->http(), env_.cloud->base(), stop_.get_token());
  if (!manifest) {
    log_.logf("拉升级清单失败: {}", manifest.error().message);
    return base::fail(manifest.error());
  }
  const update::Entry* found = update::usableEntry(*manifest, "midea");
  if (!found) {
    log_.logf("服务器清单里没有美的执行器（服务端还没挂载 midea-agent.exe）");
    return base::fail("no executor");
  }
  const auto& e = *found;
  const fs::path exe = env_.dataDir / kExecutorFile;
  const fs::path ver = env_.dataDir / kVersionFile;
  const std::string want = e.version + ":" + e.sha256;

  bool current = false;
  if (auto have = platform::readFileCapped(ver, kMaxVersionFile); have && *have == want) {
    auto bytes = platform::readFileCapped(exe, update::kMaxPackage);
    current = bytes && update::checkDigest(e.sha256, *bytes).has_value();
    if (!current) {
      log_.logf("执行器与版本文件不符，重新下载");
      std::error_code ec;
      fs::remove(exe, ec);
      fs::remove(ver, ec);
    }
  }
  if (current) return {};

  log_.logf("下载美的执行器 v{} ({} bytes)", e.version, e.size);
  auto bytes = update::downloadVerified(env_.cloud->http(), env_.cloud->url(e.url), e.sha256, e.size, stop_.get_token());
  if (!bytes) {
    log_.logf("下载执行器失败: {}", bytes.error().message);
    return base::fail(bytes.error());
  }
  if (auto w = platform::writeFileAtomic(exe, *bytes, fs::perms(0755)); !w) {
    log_.logf("写执行器失败: {}", w.error().message);
    return w;
  }
  (void)platform::writeFileAtomic(ver, want);
  return {};
}

void Bridge::stopExecutor() {
  std::shared_ptr<Proc> proc;
  {
    std::lock_guard lk(mu_);
    proc = std::move(proc_);
    proc_.reset();
  }
  if (!proc) return;
  std::lock_guard plk(proc->mu);
  if (!proc->ended) (void)platform::killChild(proc->child);
  proc->ended = true;
}

void Bridge::loop(std::stop_token done) {
  using Clock = std::chrono::steady_clock;
  auto now = Clock::now();
  auto nextCmds = now + env_.cmdsEvery, nextStates = now + env_.statesEvery, nextFind = now + env_.findEvery;
  std::stop_callback cb(done, [this] { stop_.request_stop(); });
  while (true) {
    auto wake = std::min({nextCmds, nextStates, nextFind});
    if (!base::sleepUntil(done, wake)) break;
    now = Clock::now();
    if (now >= nextCmds) {
      nextCmds = now + env_.cmdsEvery;
      if (active()) pullAndRun();
    } else if (now >= nextStates) {
      nextStates = now + env_.statesEvery;
      if (active()) stateSync();
    } else if (now >= nextFind) {
      nextFind = now + env_.findEvery;
      if (active()) (void)discoverAndReport();
    }
  }
  stopExecutor();
}

// --- The relay.

void Bridge::setScanNets(std::string text) {
  std::lock_guard lk(netsMu_);
  nets_ = std::move(text);
}

std::string Bridge::scanNets() const {
  std::lock_guard lk(netsMu_);
  return nets_;
}

base::Result<platform::HttpResponse> Bridge::cloudGet(const std::string& pathAndQuery) {
  if (!env_.cloud->configured()) return base::fail("没有云端地址");
  platform::HttpRequest req;
  req.url = env_.cloud->url(pathAndQuery);
  req.timeout = kCloudTimeout;
  req.maxBody = kMaxCloudReply;
  req.stop = stop_.get_token();
  return env_.cloud->http().send(req);
}

void Bridge::post(const std::string& pathAndQuery, const json& body) {
  env_.cloud->postJSON(pathAndQuery, base::dumpJson(body), stop_.get_token());
}

void Bridge::pullAndRun() {
  const std::string c = code();
  if (c.empty()) return;
  auto i = info();
  auto r = cloudGet(fmt::format("/c/midea/pull?code={}&ag={}&av={}", net::queryEscape(c), i.alive ? "1" : "0",
                                net::queryEscape(i.version)));
  if (!r) return;
  auto j = object(r->body);
  if (!j) return;
  struct Cmd {
    std::int64_t id = 0, deviceId = 0;
    std::string mideaId, payload;
  };
  bool ok = false, wantLog = false, wantScan = false;
  std::vector<Cmd> cmds;
  if (!member(*j, "ok", ok) || !member(*j, "want_log", wantLog) || !member(*j, "want_scan", wantScan)) return;
  if (auto it = j->find("cmds"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return;
    for (const auto& e : *it) {
      Cmd cmd;
      if (e.is_null()) {
        cmds.push_back(cmd);
        continue;
      }
      if (!e.is_object() || !member(e, "id", cmd.id) || !member(e, "device_id", cmd.deviceId) ||
          !member(e, "midea_id", cmd.mideaId) || !member(e, "payload", cmd.payload))
        return;
      cmds.push_back(std::move(cmd));
    }
  }
  if (!ok) return;
  if (wantLog) spawnTask([this] { uploadLog(); });
  if (wantScan) spawnTask([this] { scanNow(); });
  for (const auto& cmd : cmds) {
    if (stop_.stop_requested()) return;
    auto res = exec(cmd.id, cmd.deviceId, cmd.mideaId, cmd.payload);
    std::string err = res ? "" : res.error().message;
    post("/c/midea/report?code=" + net::queryEscape(c), json{{"id", cmd.id}, {"ok", res.has_value()}, {"err", err}});
    if (!res) log_.logf("指令 {} 设备 {} 执行失败: {}", cmd.id, cmd.mideaId, err);
  }
}

base::Status Bridge::exec(std::int64_t, std::int64_t, const std::string& mideaId, const std::string& payload) {
  if (holder() == Holder::Foreign) return base::fail(kPortTaken);
  if (!alive()) {
    ensure();
    base::sleepFor(stop_.get_token(), env_.execSettle);
  }
  auto obj = base::parseJson(payload);
  if (!obj || !obj->is_object()) return base::fail("指令格式错误");
  (*obj)["midea_id"] = mideaId;
  auto r = execCall("POST", "/exec", base::dumpJson(*obj), kExecTimeout, kMaxExecReply);
  if (!r) {
    // A reply past the cap is one that cannot be read, not a silent executor.
    if (r.error().kind == base::ErrKind::TooLarge) return base::fail("执行器返回异常");
    if (r.error().message == kPortTaken) return base::fail(kPortTaken);
    return base::fail("执行器无响应");
  }
  auto j = object(r->body);
  bool ok = false;
  std::string err;
  if (!j || !member(*j, "ok", ok) || !member(*j, "err", err)) return base::fail("执行器返回异常");
  if (ok) return {};
  return base::fail(err);
}

void Bridge::stateSync() {
  const std::string c = code();
  if (c.empty() || !alive()) return;
  auto r = cloudGet("/c/midea/list?code=" + net::queryEscape(c));
  if (!r) return;
  auto j = object(r->body);
  if (!j) return;
  bool ok = false;
  if (!member(*j, "ok", ok) || !ok) return;
  struct Dev {
    std::int64_t id = 0;
    std::string mideaId;
  };
  std::vector<Dev> devs;
  if (auto it = j->find("devices"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return;
    for (const auto& e : *it) {
      Dev d;
      if (!e.is_null() && (!e.is_object() || !member(e, "device_id", d.id) || !member(e, "midea_id", d.mideaId)))
        return;
      devs.push_back(std::move(d));
    }
  }
  json states = json::array();
  for (const auto& d : devs) {
    if (stop_.stop_requested()) return;
    auto s = execCall("POST", "/state", base::dumpJson(json{{"midea_id", d.mideaId}}), kStateTimeout, kMaxExecReply);
    if (!s) continue;
    auto sj = object(s->body);
    bool sok = false, on = false;
    std::string mode;
    if (!sj || !member(*sj, "ok", sok) || !member(*sj, "on", on) || !member(*sj, "mode", mode) || !sok) continue;
    json st = {{"device_id", d.id}, {"on", on}, {"mode", mode}};
    if (auto in = sj->find("indoor"); in != sj->end() && !in->is_null()) {
      if (!in->is_number()) continue;
      st["indoor"] = *in;
    }
    states.push_back(std::move(st));
  }
  if (!states.empty()) post("/c/midea/state?code=" + net::queryEscape(c), json{{"states", std::move(states)}});
}

void Bridge::authRestore() {
  const std::string c = code();
  if (c.empty()) return;
  auto r = cloudGet("/c/midea/auth?code=" + net::queryEscape(c));
  if (!r) return;
  auto j = object(r->body);
  bool ok = false;
  if (!j || !member(*j, "ok", ok) || !ok) return;
  auto it = j->find("auth");
  const fs::path dir = env_.dataDir / kDataDir;
  if (auto d = platform::createDirs(dir); !d) return;
  if (it == j->end() || !it->is_array()) return;
  int written = 0;
  for (const auto& e : *it) {
    std::string id, token, key;
    if (!e.is_object() || !member(e, "midea_id", id) || !member(e, "token", token) || !member(e, "key", key)) continue;
    if (id.empty() || token.empty() || !safeKeyId(id)) continue;
    // Never over a key the executor or an earlier restore wrote.
    auto w = platform::writeFileNew(dir / base::u8path(id + ".json"),
                                    base::dumpJson(json{{"key", key}, {"token", token}}), fs::perms(0600));
    if (w && *w) ++written;
  }
  if (written > 0) log_.logf("从服务器补回 {} 台设备的钥匙", written);
}

bool Bridge::hasLocalKey(std::string_view mideaId) const {
  if (!safeKeyId(mideaId)) return false;
  auto text = platform::readFileCapped(env_.dataDir / kDataDir / base::u8path(std::string(mideaId) + ".json"),
                                       kMaxKeyFile);
  if (!text) return false;
  auto j = base::parseFirstJson(*text);
  if (!j || !j->is_object()) return false;
  auto t = j->find("token");
  return t != j->end() && t->is_string() && !t->get<std::string>().empty();
}

Found Bridge::discoverAndReport() {
  const std::string c = code();
  if (c.empty()) return {0, "吧台机还没连上后台，请稍后再试"};
  if (!alive()) {
    ensure();
    if (!alive()) return {0, "吧台机这会儿还没准备好，过一两分钟再点一次"};
  }
  const std::string nets = scanNets();
  auto r = execCall("GET", nets.empty() ? "/discover" : "/discover?nets=" + net::queryEscape(nets), std::nullopt,
                    kDiscoverTimeout, kMaxCloudReply);
  if (!r) {
    log_.logf("找设备失败: {}", r.error().message);
    return {0, "吧台机上没能开始查找，过一会儿再点一次"};
  }
  auto j = object(r->body);
  bool ok = false;
  std::string err;
  json devices = json::array();
  bool decoded = j && member(*j, "ok", ok) && member(*j, "err", err);
  if (decoded) {
    if (auto it = j->find("devices"); it != j->end() && !it->is_null()) {
      decoded = it->is_array() && std::all_of(it->begin(), it->end(), [](const json& d) { return d.is_object(); });
      if (decoded) devices = *it;
    }
  }
  if (!decoded) {
    log_.logf("找设备的回包看不懂: {}", j ? "成员类型不对" : "不是 JSON 对象");
    return {0, "查找没能完成，过一会儿再点一次"};
  }
  if (!ok) {
    log_.logf("找设备失败: {}", err);
    return {0, "查找没能完成，过一会儿再点一次"};
  }
  if (devices.empty()) return {0, ""};

  log_.logf("发现 {} 台美的设备", devices.size());
  // What the cloud gets of each device: the members it knows, as found.
  json report = json::array();
  for (auto& d : devices) {
    json out = json::object();
    std::string id, ip, model, sn, type, derr;
    std::int64_t port = 0, protocol = 0;
    member(d, "midea_id", id), member(d, "ip", ip), member(d, "model", model), member(d, "sn", sn),
        member(d, "type", type), member(d, "err", derr), member(d, "port", port), member(d, "protocol", protocol);
    out = {{"midea_id", id}, {"ip", ip},     {"port", port}, {"protocol", protocol},
           {"model", model}, {"sn", sn}, {"type", type}};
    std::optional<std::string> code;
    if (!derr.empty()) code = derr;
    if (protocol >= 3 && !hasLocalKey(id)) {
      auto t = execCall("POST", "/token",
                        base::dumpJson(json{{"device_id", id}, {"ip", ip}, {"port", port}, {"protocol", protocol},
                                            {"type", type}}),
                        kDiscoverTimeout, kMaxTokenReply);
      if (!t) {
        log_.logf("设备 {} 换钥匙没发出去: {}", id, t.error().message);
        code = "auth_busy";
      } else {
        auto tj = object(t->body);
        bool tok = false;
        std::string terr, token, key;
        bool dec = tj && member(*tj, "ok", tok) && member(*tj, "err", terr) && member(*tj, "token", token) &&
                   member(*tj, "key", key);
        if (dec && tok && !token.empty()) {
          code = "";
          post("/c/midea/auth?code=" + net::queryEscape(c), json{{"midea_id", id}, {"token", token}, {"key", key}});
        } else {
          std::string why = !dec ? "回包无法解析" : terr;
          log_.logf("设备 {} 换钥匙失败: {}", id, why);
          code = authCode(why);
        }
      }
    }
    if (code) out["err"] = *code;
    report.push_back(std::move(out));
  }
  post("/c/midea/devices?code=" + net::queryEscape(c), json{{"devices", report}});
  return {static_cast<int>(devices.size()), ""};
}

void Bridge::scanNow() {
  const std::string c = code();
  auto found = discoverAndReport();
  std::vector<platform::Iface> ifaces;
  if (auto l = env_.interfaces(); l) ifaces = std::move(*l);
  auto nets = scannedNets(ifaces, scanNets());
  std::string joined;
  for (const auto& n : nets) joined += (joined.empty() ? "" : ",") + n;
  log_.logf("按后台要求找了一遍：网段 {}，找到 {} 台，err={}", joined, found.count, base::dumpJson(json(found.message)));
  if (c.empty()) return;
  post("/c/midea/scan?code=" + net::queryEscape(c), json{{"found", found.count}, {"nets", nets}, {"err", found.message}});
}

void Bridge::uploadLog() {
  const std::string c = code();
  if (c.empty()) return;
  std::string text;
  if (auto t = platform::readFileCapped(env_.dataDir / kLogFile, 64ull << 20))
    text = std::move(*t);
  else
    text = kNoLog;
  if (text.size() > kLogUpload) {
    // The last 48 KiB, starting on a whole character.
    std::size_t from = text.size() - kLogUpload;
    while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
    text.erase(0, from);
  }
  post("/c/midea/log?code=" + net::queryEscape(c), json{{"text", text}});
  log_.logf("已按后台要求上传运行日志 {} 字节", text.size());
}

}  // namespace midea
