// The LAN service for the cafe PCs: HTTP on 18900 and discovery on UDP 18901.
#include "desk/lan.h"

#include <algorithm>
#include <system_error>

#include "base/asio.h"
#include "base/json.h"
#include "base/strings.h"
#include "net/form.h"

namespace desk {

namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";

void sendJson(net::ServerResponse& resp, int status, const base::ordered_json& v) {
  resp.send(status, kJsonType, marshal(v));
}

void sendError(net::ServerResponse& resp, int status, std::string_view msg) {
  base::ordered_json j;
  j["error"] = msg;
  sendJson(resp, status, j);
}

// Text from a PC, cut to `cap` bytes on a character boundary.
std::string capped(std::string s, std::size_t cap = kMaxField) {
  if (s.size() <= cap) return s;
  std::size_t n = cap;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

std::string firstQueryValue(std::string_view query, std::string_view key) {
  auto form = net::parseUrlEncoded(query);
  if (!form) return "";
  return form->value(key);
}

}  // namespace

std::optional<asio::ip::address> parseIp(std::string_view s) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  return a;
}

std::string baseURLFor(std::string_view hostHeader, const std::function<std::vector<std::string>()>& lanAddrs) {
  std::string host(base::trimView(hostHeader));
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    host = close == std::string::npos ? host : host.substr(0, close + 1);
  } else if (auto colon = host.find(':');
             colon != std::string::npos && host.find(':', colon + 1) == std::string::npos) {
    host.resize(colon);
  }
  if (host.empty() || host == "0.0.0.0") {
    auto addrs = lanAddrs ? lanAddrs() : std::vector<std::string>{};
    host = addrs.empty() ? "127.0.0.1" : addrs.front();
  }
  return "http://" + host + ":" + std::to_string(kHttpPort);
}

std::string peerAddress(const Machine& m) {
  if (auto a = parseIp(m.remoteIp)) {
    bool proxyRange = false;
    if (a->is_v4()) proxyRange = (a->to_v4().to_uint() & 0xFFFE0000u) == 0xC6120000u;  // 198.18.0.0/15
    if (!a->is_loopback() && !proxyRange) return m.remoteIp;
  }
  return m.reportedIp.empty() ? m.remoteIp : m.reportedIp;
}

std::string hostForURL(std::string_view host) {
  auto a = parseIp(host);
  if (a && a->is_v6() && !a->to_v6().is_v4_mapped()) return "[" + std::string(host) + "]";
  return std::string(host);
}

// ---- the service's lifecycle --------------------------------------------------

void Desk::ensureLAN() {
  auto now = o_.clock->now();
  {
    std::lock_guard lk(mu_);
    if (!enabled_ || lan_) return;
    if (lanTriedAt_ && now - *lanTriedAt_ < o_.lanRetry) return;
    lanTriedAt_ = now;
  }
  if (!o_.io) return;
  std::string retry = compactDuration(std::chrono::duration_cast<std::chrono::seconds>(o_.lanRetry));

  net::ServerOptions opts;
  opts.name = "云桌面局域网";
  opts.port = o_.httpPort;
  opts.loopbackOnly = o_.loopbackOnly;
  opts.ipv4Only = true;
  opts.headerTimeout = std::chrono::seconds(15);
  opts.idleTimeout = std::chrono::seconds(15);
  opts.maxConnections = kMaxConnections;
  // A PC that stops taking a file gives its transfer slot up.
  opts.writeStallTimeout = o_.stallLimit;
  auto http = net::HttpServer::start(*o_.io, opts, router());
  if (!http) {
    logf("云桌面局域网端口 {} 开不起来（是否还开着 Tabulon？）：{}，{}后再试", o_.httpPort, http.error().message,
         retry);
    return;
  }
  net::UdpOptions uopts{.name = "云桌面发现", .port = o_.udpPort, .loopbackOnly = o_.loopbackOnly, .maxDatagram = 1024};
  auto udp = net::UdpResponder::start(*o_.io, uopts, [this](std::string_view data, const std::string&) {
    try {
      return discoveryReply(data);
    } catch (const std::exception& e) {
      recovered("局域网发现", e.what());
      return std::optional<std::string>();
    }
  });
  if (!udp) {
    (*http)->stop();
    logf("云桌面发现端口 UDP {} 开不起来：{}，{}后再试", o_.udpPort, udp.error().message, retry);
    return;
  }
  std::uint16_t httpPort = (*http)->port(), udpPort = (*udp)->port();
  auto lan = std::make_unique<Lan>(Lan{std::move(*http), std::move(*udp)});
  {
    std::lock_guard lk(mu_);
    if (enabled_ && !lan_) {
      lan_ = std::move(lan);
    }
  }
  if (lan) {  // switched off, or another start won meanwhile
    lan->udp->stop();
    lan->http->stop();
    return;
  }
  logf("云桌面局域网服务已开：HTTP {}、UDP {}", httpPort, udpPort);
}

void Desk::stopLAN() {
  std::unique_ptr<Lan> lan;
  {
    std::lock_guard lk(mu_);
    lan = std::move(lan_);
  }
  if (!lan) return;
  // The flag that ends the discovery loop is set before its socket closes.
  lan->udp->stop();
  lan->http->stop();
}

std::optional<std::uint16_t> Desk::lanPort() const {
  std::lock_guard lk(mu_);
  if (!lan_) return std::nullopt;
  return lan_->http->port();
}

std::optional<std::uint16_t> Desk::discoveryPort() const {
  std::lock_guard lk(mu_);
  if (!lan_) return std::nullopt;
  return lan_->udp->port();
}

std::optional<std::string> Desk::discoveryReply(std::string_view datagram) const {
  constexpr std::string_view cut("\0 \r\n", 4);
  auto b = datagram.find_first_not_of(cut);
  if (b == std::string_view::npos) return std::nullopt;
  datagram = datagram.substr(b, datagram.find_last_not_of(cut) - b + 1);
  if (datagram != kDiscoverWord) return std::nullopt;
  base::ordered_json j;
  j["port"] = kHttpPort;
  j["cafe"] = cafeName();
  j["host"] = false;
  j["mac"] = nullptr;
  return std::string(kDiscoverReply) + marshal(j);
}

// ---- routes -----------------------------------------------------------------------

net::Router Desk::router() {
  net::Router r;
  auto only = [](std::string_view method, auto fn) {
    return [method, fn](const net::ServerRequest& req, net::ServerResponse& resp) {
      if (req.method != method) return sendError(resp, 404, "未找到");
      fn(req, resp);
    };
  };
  r.exact("/lan/config", only("GET", [this](auto& q, auto& a) { onConfig(q, a); }));
  r.exact("/lan/heartbeat", only("POST", [this](auto& q, auto& a) { onHeartbeat(q, a); }), kMaxHeartbeatBody);
  auto getOrHead = [](auto fn) {
    return [fn](const net::ServerRequest& req, net::ServerResponse& resp) {
      if (req.method != "GET" && req.method != "HEAD") return sendError(resp, 404, "未找到");
      fn(req, resp);
    };
  };
  r.prefix("/lan/files/", getOrHead([this](auto& q, auto& a) { onFile(q, a); }));
  r.exact("/lan/client/manifest", only("GET", [this](auto& q, auto& a) { onManifest(q, a); }));
  r.prefix("/lan/client/", getOrHead([this](auto& q, auto& a) { onClientFile(q, a); }));
  r.exact("/lan/peers", only("GET", [this](auto& q, auto& a) { onPeers(q, a); }));
  r.exact("/lan/sync-now", only("POST", [this](auto& q, auto& a) { onSyncNow(q, a); }));
  r.exact("/", [this](auto& q, auto& a) { onStatus(q, a); });
  r.exact("/lan/status", [this](auto& q, auto& a) { onStatus(q, a); });
  r.fallback([](const net::ServerRequest&, net::ServerResponse& resp) { sendError(resp, 404, "未找到"); });
  r.onFault([this](const net::ServerRequest& req, net::ServerResponse& resp, std::string_view what) {
    logf("云桌面局域网请求出错已拦下（{} {}）：{}", base::escapeForLog(req.method, 16), base::escapeForLog(req.path),
         base::escapeForLog(what, 1024));
    resp = net::ServerResponse();
    sendError(resp, 500, "服务器内部错误");
  });
  return r;
}

std::string Desk::baseURL(const net::ServerRequest& req) const {
  return baseURLFor(req.header("Host").value_or(""), o_.lanAddrs);
}

void Desk::onConfig(const net::ServerRequest& req, net::ServerResponse& resp) {
  std::shared_ptr<const Sync> s;
  std::optional<Cafe> loginCafe;
  {
    std::lock_guard lk(mu_);
    s = sync_;
    loginCafe = loginCafe_;
  }
  if (!s) return sendError(resp, 503, "吧台尚未获取到云端配置");
  std::string mac = normalizeMac(firstQueryValue(req.query, "mac"));
  const Group* group = groupOf(*s, mac);
  Playlist playlist = playlistFor(*s, group, baseURL(req));

  std::string cafe = s->cafe ? s->cafe->name : "";
  if (cafe.empty() && loginCafe) cafe = loginCafe->name;
  std::string machineName;
  for (const auto& m : s->machines) {
    if (base::iequalsAscii(normalizeMac(m.mac), mac)) {
      machineName = m.name;
      break;
    }
  }
  if (machineName.empty()) machineName = firstQueryValue(req.query, "name");

  base::ordered_json j;
  j["config_version"] = s->configVersion;
  j["settings"] = toJson(settingsFor(group, s->settings));
  j["cafe_name"] = cafe;
  j["machine_name"] = machineName;
  j["expired"] = s->cafe ? s->cafe->expired : false;
  j["playlist"] = toJson(playlist);
  sendJson(resp, 200, j);
}

namespace {

// A queued command as the PC receives it; "set_wallpaper" gets the item of
// its wallpaper when the payload names one and carries none.
base::ordered_json commandJson(const QueuedCmd& c, const Sync* s, const std::string& base) {
  std::string payload = c.payload;
  if (c.type == "set_wallpaper" && s) {
    if (auto pairs = deskObject(payload)) {
      bool hasItem = false;
      std::int64_t id = 0;
      for (const auto& [k, v] : *pairs) {
        if (k == "item" && base::trim(v) != "null") hasItem = true;
        if (k == "wallpaper_id") {
          if (auto n = base::parseJson(v); n && n->is_number_integer()) id = n->get<std::int64_t>();
        }
      }
      const Wallpaper* w = hasItem ? nullptr : wallpaperById(*s, id);
      if (w) {
        if (auto item = makeItem(*w, base, *s)) {
          ObjectPairs out;
          for (auto& p : *pairs)
            if (p.first != "item") out.push_back(p);
          out.emplace_back("item", marshal(toJson(*item)));
          payload = deskObjectJSON(out);
        }
      }
    }
  }
  base::ordered_json j;
  j["id"] = c.id;
  j["type"] = c.type;
  auto parsed = base::ordered_json::parse(payload, nullptr, false);
  j["payload"] = parsed.is_object() ? parsed : base::ordered_json::object();
  return j;
}

}  // namespace

void Desk::onHeartbeat(const net::ServerRequest& req, net::ServerResponse& resp) {
  // Text in a wrong encoding is not a reason to drop a PC; nesting beyond any
  // real heartbeat is (it is checked before anything recursive sees it).
  const std::string text = base::sanitizeUtf8(req.body);
  if (!checkJson(text)) return sendError(resp, 400, "请求格式错误");
  auto body = base::parseJson(text);
  if (!body) return sendError(resp, 400, "请求格式错误");
  const base::json empty = base::json::object();
  const base::json& j = body->is_object() ? *body : empty;
  std::string macText;
  base::take(j, "mac", macText);
  macText = base::trim(macText);
  if (macText.empty()) return sendError(resp, 400, "缺少 mac");
  if (macText.size() > 64) return sendError(resp, 400, "请求格式错误");

  std::string name, ip, clientVersion, screen;
  std::int64_t wallpaperId = 0, p2pPort = 0;
  base::take(j, "name", name);
  base::take(j, "ip", ip);
  base::take(j, "client_version", clientVersion);
  base::take(j, "screen", screen);
  base::take(j, "wallpaper_id", wallpaperId);
  base::take(j, "p2p_port", p2pPort);
  std::optional<std::vector<Digest>> have;
  if (auto it = j.find("have"); it != j.end() && it->is_array()) {
    have.emplace();
    for (const auto& e : *it) {
      if (have->size() >= kMaxHave) break;
      if (!e.is_string()) continue;
      if (auto d = digestOf(e.get_ref<const std::string&>())) have->push_back(*d);
    }
    std::sort(have->begin(), have->end());
    have->erase(std::unique(have->begin(), have->end()), have->end());
  }
  // The tuning report is kept as sent (member order and numbers untouched);
  // an oversized one is not kept at all.
  std::optional<std::string> tuning;
  if (body->is_object()) {
    if (auto members = deskObject(text)) {
      for (const auto& [k, v] : *members) {
        if (k != "tuning") continue;
        std::string t = base::trim(v);
        tuning = (!t.empty() && t != "null" && t.size() <= kMaxTuning) ? std::optional(std::move(t)) : std::nullopt;
      }
    }
  }

  std::string mac = normalizeMac(macText);
  std::string remote = req.peer;
  auto now = o_.clock->now();

  bool isNew = false;
  std::vector<QueuedCmd> cmds;
  std::shared_ptr<const Sync> s;
  std::string weather;
  std::string shownName, shownVersion, shownRemote;
  {
    std::lock_guard lk(mu_);
    auto it = machines_.find(mac);
    if (it == machines_.end()) {
      if (machines_.size() >= kMaxMachines && (pruneLocked(now), machines_.size() >= kMaxMachines))
        return sendError(resp, 400, "请求格式错误");
      it = machines_.emplace(mac, Machine{}).first;
      it->second.mac = mac;
      isNew = true;
    }
    Machine& m = it->second;
    m.name = capped(std::move(name));
    m.reportedIp = capped(ip);
    m.clientVersion = capped(std::move(clientVersion));
    m.wallpaperId = wallpaperId;
    m.screen = capped(std::move(screen));
    m.p2pPort = p2pPort;
    m.remoteIp = (req.peerLoopback && !ip.empty()) ? capped(ip) : remote;
    if (tuning && tuningTotal_ - m.tuning.size() + tuning->size() <= kMaxTuningTotal) {
      tuningTotal_ = tuningTotal_ - m.tuning.size() + tuning->size();
      m.tuning = std::move(*tuning);
      ++m.tuningVer;
    }
    if (have && haveTotal_ - m.have.size() + have->size() <= kMaxHaveTotal) {
      haveTotal_ = haveTotal_ - m.have.size() + have->size();
      m.have = std::move(*have);
    }
    m.lastSeen = now;
    cmds = std::exchange(m.pending, {});
    s = sync_;
    weather = weather_;
    if (isNew) shownName = m.name, shownVersion = m.clientVersion, shownRemote = m.remoteIp;
  }
  if (isNew)
    logf("客户端上线：{} {} {} v{}", base::escapeForLog(shownName), base::escapeForLog(mac),
         base::escapeForLog(shownRemote), base::escapeForLog(shownVersion));

  base::ordered_json out;
  out["config_version"] = s ? s->configVersion : 0;
  out["client_version"] = "";
  out["commands"] = base::ordered_json::array();
  if (!cmds.empty()) {
    std::string base = baseURL(req);
    for (const auto& c : cmds) out["commands"].push_back(commandJson(c, s.get(), base));
  }
  if (weather.empty())
    out["weather"] = nullptr;
  else
    out["weather"] = base::ordered_json::parse(weather, nullptr, false);
  out["sec_ack"] = 0;
  sendJson(resp, 200, out);
}

bool Desk::enqueue(std::string_view mac, QueuedCmd cmd) {
  // What reaches a PC must be JSON we can read without recursion limits.
  if (!checkJson(cmd.payload)) cmd.payload = "{}";
  std::lock_guard lk(mu_);
  auto it = machines_.find(normalizeMac(mac));
  if (it == machines_.end()) return false;
  auto& q = it->second.pending;
  if (q.size() >= kMaxPending) q.erase(q.begin());
  q.push_back(std::move(cmd));
  return true;
}

void Desk::onStatus(const net::ServerRequest&, net::ServerResponse& resp) {
  base::ordered_json j;
  j["app"] = "Kelvo桌面 吧台端";
  j["version"] = kProtocolVersion;
  {
    std::lock_guard lk(mu_);
    if (sync_ && sync_->cafe)
      j["cafe"] = sync_->cafe->name;
    else if (loginCafe_)
      j["cafe"] = loginCafe_->name;
    else
      j["cafe"] = nullptr;
    j["config_version"] = sync_ ? sync_->configVersion : 0;
  }
  sendJson(resp, 200, j);
}

void Desk::onSyncNow(const net::ServerRequest& req, net::ServerResponse& resp) {
  if (req.peer != "127.0.0.1" && req.peer != "::1") return sendError(resp, 403, "仅限本机");
  requestSync();
  resp.send(200, "application/json", "{\"ok\":true}");
}

}  // namespace desk
