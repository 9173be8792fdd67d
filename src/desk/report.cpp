// The report to the cloud (which PCs are online, what they show and hold) and
// the commands its reply carries for them.
#include <algorithm>
#include <map>
#include <set>

#include "base/strings.h"
#include "desk/desk.h"

namespace desk {

namespace {

std::string rawOf(const base::ordered_json& v) {
  return base::dumpJson(v);
}

std::optional<Target> parseTarget(const base::ordered_json& t) {
  if (!t.is_object()) return std::nullopt;
  Target out;
  if (auto it = t.find("all"); it != t.end() && it->is_boolean()) out.all = it->get<bool>();
  if (auto it = t.find("group_id"); it != t.end() && it->is_number_integer()) out.groupId = it->get<std::int64_t>();
  if (auto it = t.find("macs"); it != t.end() && it->is_array())
    for (const auto& m : *it)
      if (m.is_string()) out.macs.push_back(m.get<std::string>());
  return out;
}

bool addressed(const Target& t, const Sync* s, const Machine& m) {
  if (t.all.value_or(false)) return true;
  if (t.groupId) {
    const Group* g = s ? groupOf(*s, m.mac) : nullptr;
    if (g && g->id == *t.groupId) return true;
  }
  for (const auto& mac : t.macs)
    if (base::iequalsAscii(normalizeMac(mac), m.mac)) return true;
  return false;
}

}  // namespace

ReportReply parseReportReply(const base::ordered_json& j) {
  ReportReply r;
  if (!j.is_object()) return r;
  if (auto it = j.find("config_version"); it != j.end() && it->is_number_integer())
    r.configVersion = it->get<std::int64_t>();
  if (auto it = j.find("weather"); it != j.end()) r.weather = rawOf(*it);
  if (auto it = j.find("commands"); it != j.end() && it->is_array()) {
    for (const auto& c : *it) {
      if (!c.is_object()) continue;
      Command cmd;
      if (auto f = c.find("id"); f != c.end() && f->is_number_integer()) cmd.id = f->get<std::int64_t>();
      if (auto f = c.find("type"); f != c.end() && f->is_string()) cmd.type = f->get<std::string>();
      if (auto f = c.find("target"); f != c.end()) cmd.target = parseTarget(*f);
      if (auto f = c.find("payload"); f != c.end()) cmd.payload = rawOf(*f);
      r.commands.push_back(std::move(cmd));
    }
  }
  return r;
}

std::vector<std::string> needShas(const Sync* s, std::string_view mac) {
  std::vector<std::string> out;
  if (!s) return out;
  const Scheme* scheme = schemeOf(*s, groupOf(*s, mac));
  if (!scheme) return out;
  auto add = [&](const Wallpaper* w) {
    if (!w || w->sha256.empty()) return;
    out.push_back(base::toLowerAscii(w->sha256));
  };
  for (std::int64_t id : scheme->items) {
    const Wallpaper* w = wallpaperById(*s, id);
    add(w);
    if (w)
      for (std::int64_t a : w->assets) add(wallpaperById(*s, a));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

P2PState p2pState(const Sync* s, const Machine& m, base::SteadyTime now) {
  P2PState st;
  auto need = needShas(s, m.mac);
  st.need = static_cast<std::int64_t>(need.size());
  for (const auto& sha : need)
    if (m.holds(sha)) ++st.have;
  st.on = m.p2pPort > 0 && now - m.lastSeen <= kPeerAge;
  return st;
}

CallResult<bool> Desk::cloudReport() {
  auto now = o_.clock->now();
  std::string body = "{\"machines\":[";
  std::map<std::string, std::int64_t> tuningSent;  // mac -> the tuning version included
  {
    std::lock_guard lk(mu_);
    const Sync* s = sync_.get();
    bool first = true;
    // The table is keyed by the normalized MAC, so it is already in MAC order.
    for (const auto& [mac, m] : machines_) {
      if (now - m.lastSeen > kOnlineAge) continue;
      base::ordered_json e;
      e["mac"] = m.mac;
      e["name"] = m.name;
      e["ip"] = m.reportedIp.empty() ? m.remoteIp : m.reportedIp;
      e["client_version"] = m.clientVersion;
      e["wallpaper_id"] = m.wallpaperId;
      e["screen"] = m.screen;
      std::string entry = marshal(e);
      entry.pop_back();  // the closing brace: raw members follow
      if (m.tuningVer != m.tuningSentVer && !m.tuning.empty()) {
        // Kept as the PC sent it (checked when it arrived).
        entry += ",\"tuning\":" + m.tuning;
        tuningSent[mac] = m.tuningVer;
      }
      P2PState p = p2pState(s, m, now);
      base::ordered_json pj;
      pj["on"] = p.on;
      pj["have"] = p.have;
      pj["need"] = p.need;
      entry += ",\"p2p\":" + marshal(pj) + "}";
      if (!first) body += ",";
      body += entry;
      first = false;
    }
  }
  body += "],\"version\":\"";
  body += kProtocolVersion;
  body += "\"}";

  auto raw = api({.method = "POST", .path = "/api/bar/report", .body = std::move(body), .timeout = kReportLimit});
  if (!raw) return std::unexpected(raw.error());
  ReportReply reply;
  if (!base::trim(*raw).empty()) {
    if (!checkJson(*raw)) return std::unexpected(CallError{0, "云端返回的数据无法识别：嵌套太深或不是 JSON"});
    auto j = base::ordered_json::parse(*raw, nullptr, false);
    if (j.is_discarded()) return std::unexpected(CallError{0, "云端返回的数据无法识别：不是 JSON"});
    reply = parseReportReply(j);
  }

  bool changed = false;
  std::int64_t held = 0;
  {
    std::lock_guard lk(mu_);
    lastReport_ = o_.clock->now();
    for (const auto& [mac, ver] : tuningSent)
      if (auto it = machines_.find(mac); it != machines_.end()) it->second.tuningSentVer = ver;
    held = sync_ ? sync_->configVersion : 0;
    if (!sync_ || sync_->configVersion < reply.configVersion) {
      needSync_ = true;
      changed = true;
    }
    std::string w = base::trim(reply.weather);
    if (!w.empty() && w != "null") weather_ = std::move(w);
  }
  if (changed) logf("云端配置版本变化 {} → {}，重新同步", held, reply.configVersion);
  for (const auto& c : reply.commands) dispatchCommand(c);
  return changed;
}

void Desk::dispatchCommand(const Command& c) {
  std::string payload = base::trim(c.payload);
  if (!payload.starts_with("{")) payload = "{}";
  auto now = o_.clock->now();
  std::size_t count = 0;
  {
    std::lock_guard lk(mu_);
    const Sync* s = sync_.get();
    for (auto& [mac, m] : machines_) {
      if (now - m.lastSeen > kOnlineAge) continue;
      if (c.target && !addressed(*c.target, s, m)) continue;
      if (m.pending.size() >= kMaxPending) m.pending.erase(m.pending.begin());
      m.pending.push_back(QueuedCmd{c.id, c.type, payload});
      ++count;
    }
  }
  logf("收到指令 #{} {}，转发给 {} 台在线客户端", c.id, base::escapeForLog(c.type), count);
  if (c.type == "refresh") wakeDownloads();
}

std::string Desk::weather() const {
  std::lock_guard lk(mu_);
  return weather_;
}

}  // namespace desk
