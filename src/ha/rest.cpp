#include "ha/rest.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "ha/ws.h"
#include "net/url.h"
#include "platform/sys.h"

namespace ha {

namespace {

using base::ErrKind;
using J = base::ordered_json;

platform::HttpRequest baseRequest(const RestEnv& env, std::string method, std::string url, std::uint64_t cap) {
  platform::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeout = kRestTimeout;
  r.maxBody = cap;
  r.proxy = platform::Proxy::None;
  r.followRedirects = false;
  r.stop = env.stop;
  return r;
}

base::Result<platform::HttpResponse> send(const RestEnv& env, const platform::HttpRequest& r) {
  if (!env.http) return base::fail("没有 HTTP 客户端");
  return env.http->send(r);
}

std::string trimmed(std::string_view s) { return base::trim(base::sanitizeUtf8(s)); }

std::string formEncode(std::vector<std::pair<std::string, std::string>> form) {
  std::sort(form.begin(), form.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += '&';
    out += net::queryEscape(k) + "=" + net::queryEscape(v);
  }
  return out;
}

}  // namespace

// ---- recognising a server ----------------------------------------------------------

namespace {

// "host:port" or "[v6]:port".
bool hasPort(std::string_view host) {
  if (host.starts_with('[')) return host.find("]:") != std::string_view::npos;
  return std::count(host.begin(), host.end(), ':') == 1;
}

}  // namespace

base::Result<ProbeResult> probe(const RestEnv& env, std::string_view host) {
  base::Error last("不是 Home Assistant 服务");
  std::vector<std::string> bases{"http://" + std::string(host)};
  // A host that names its port is found there or not at all.
  if (!hasPort(host)) bases.push_back("http://" + std::string(host) + ":8123");
  for (const std::string& base : bases) {
    auto r = send(env, baseRequest(env, "GET", base + "/api/onboarding", kMaxProbeReply));
    if (!r) {
      last = r.error();
      continue;
    }
    if (r->status == 200) {
      auto j = base::parseJson(r->body);
      if (j && j->is_array() && !j->empty()) {
        bool fresh = false, shaped = true;
        for (const auto& el : *j) {
          if (!el.is_object()) {
            shaped = false;
            break;
          }
          std::string step;
          bool done = true;
          base::take(el, "step", step);
          base::take(el, "done", done);
          if (step == "user" && !done) fresh = true;
        }
        if (shaped) return ProbeResult{base, fresh};
      }
    } else if (r->status == 401 || r->status == 404) {
      auto m = send(env, baseRequest(env, "GET", base + "/manifest.json", kMaxProbeReply));
      if (m && m->status == 200 && m->body.find("Home Assistant") != std::string::npos) return ProbeResult{base, false};
    }
    last = base::Error(fmt::format("{} 不是 Home Assistant 服务（HTTP {}）", base, r->status), ErrKind::Status, r->status);
  }
  return std::unexpected(last);
}

// ---- tokens --------------------------------------------------------------------------

base::Result<Tokens> postForm(const RestEnv& env, const std::string& url,
                              std::vector<std::pair<std::string, std::string>> form) {
  auto req = baseRequest(env, "POST", url, kMaxTokenReply);
  req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  req.body = formEncode(std::move(form));
  auto r = send(env, req);
  if (!r) return std::unexpected(r.error());
  if (r->status != 200)
    return base::fail(fmt::format("获取令牌失败（HTTP {}）：{}", r->status, trimmed(r->body)), ErrKind::Status, r->status);
  auto j = base::parseJson(r->body);
  Tokens t;
  if (!j || !j->is_object()) return base::fail("令牌响应无法解析", ErrKind::Decode);
  base::take(*j, "access_token", t.access);
  base::take(*j, "refresh_token", t.refresh);
  base::take(*j, "expires_in", t.expiresIn);
  if (t.access.empty()) return base::fail("令牌响应无法解析", ErrKind::Decode);
  // A lifetime beyond any real one (or negative) must not wrap the time.
  std::int64_t secs = std::clamp<std::int64_t>(t.expiresIn, -(std::int64_t{1} << 32), std::int64_t{1} << 32);
  t.until = env.clock->now() + std::chrono::seconds(secs) - kTokenMargin;
  return t;
}

std::string randomPassword() {
  std::uint8_t raw[18];
  platform::randomBytes(raw);
  return base::hexLower(std::span<const std::uint8_t>(raw));
}

// ---- the owner account and logins ------------------------------------------------------

OnboardResult onboard(const RestEnv& env, const std::string& base, std::string_view user, std::string_view password) {
  J body;
  body["client_id"] = env.clientId;
  body["language"] = kLanguage;
  body["name"] = kOwnerName;
  body["password"] = std::string(password);
  body["username"] = std::string(user);
  auto req = baseRequest(env, "POST", base + "/api/onboarding/users", kMaxProbeReply);
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = base::dumpJson(body);
  auto r = send(env, req);
  if (!r) return {std::nullopt, r.error()};
  if (r->status != 200)
    return {std::nullopt,
            base::Error(fmt::format("创建账号失败（HTTP {}）：{}", r->status, trimmed(r->body)), ErrKind::Status, r->status)};
  std::string code;
  if (auto j = base::parseJson(r->body); j && j->is_object()) base::take(*j, "auth_code", code);
  if (code.empty()) return {std::nullopt, base::Error("创建账号响应无法解析", ErrKind::Decode)};

  auto tok = postForm(env, base + "/auth/token",
                      {{"grant_type", "authorization_code"}, {"code", code}, {"client_id", env.clientId}});
  if (!tok) return {std::nullopt, tok.error()};

  Conn conn(env, base, *tok);
  J integration;
  integration["client_id"] = env.clientId;
  integration["redirect_uri"] = env.clientId;
  const std::pair<const char*, std::string> steps[] = {{"/api/onboarding/core_config", "{}"},
                                                      {"/api/onboarding/analytics", "{}"},
                                                      {"/api/onboarding/integration", base::dumpJson(integration)}};
  for (const auto& [path, stepBody] : steps) {
    auto done = conn.request("POST", path, stepBody);
    if (!done)
      return {*tok, base::Error(fmt::format("初始化步骤 {} 失败：{}", path, done.error().message), done.error().kind)};
  }
  return {*tok, std::nullopt};
}

base::Result<Tokens> login(const RestEnv& env, const std::string& base, std::string_view user,
                           std::string_view password) {
  J start;
  start["client_id"] = env.clientId;
  start["handler"] = J::array({"homeassistant", nullptr});
  start["redirect_uri"] = env.clientId;
  auto req = baseRequest(env, "POST", base + "/auth/login_flow", kMaxTokenReply);
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = base::dumpJson(start);
  auto r = send(env, req);
  if (!r) return std::unexpected(r.error());
  std::string flow;
  if (auto j = base::parseJson(r->body); j && j->is_object()) base::take(*j, "flow_id", flow);
  // The flow id goes into the path: only what a flow id is made of.
  if (flow.empty() || !safeRestPath(flow) || flow.find('/') != std::string::npos)
    return base::fail("Home Assistant 未返回登录流程", ErrKind::Decode);

  J creds;
  creds["client_id"] = env.clientId;
  creds["password"] = std::string(password);
  creds["username"] = std::string(user);
  req = baseRequest(env, "POST", base + "/auth/login_flow/" + flow, kMaxTokenReply);
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = base::dumpJson(creds);
  r = send(env, req);
  if (!r) return std::unexpected(r.error());
  std::string type, result;
  if (auto j = base::parseJson(r->body); j && j->is_object()) {
    base::take(*j, "type", type);
    base::take(*j, "result", result);
  }
  if (type != "create_entry" || result.empty()) return base::fail("Home Assistant 账号或密码错误", ErrKind::Status, r->status);
  return postForm(env, base + "/auth/token",
                  {{"grant_type", "authorization_code"}, {"code", result}, {"client_id", env.clientId}});
}

// ---- names -----------------------------------------------------------------------------

bool wantDomain(std::string_view id) {
  std::string_view domain = id.substr(0, id.find('.'));
  return domain == "fan" || domain == "light" || domain == "switch" || domain == "climate" ||
         domain == "binary_sensor";
}

bool safeServiceName(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool safeRestPath(std::string_view path) {
  return !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
           c == '.' || c == '-';
  });
}

// ---- a connection ----------------------------------------------------------------------

Conn::Conn(RestEnv env, std::string base, std::optional<Tokens> tokens)
    : env_(std::move(env)), base_(std::move(base)), tok_(std::move(tokens)) {}

std::optional<Tokens> Conn::tokens() const {
  std::lock_guard lk(mu_);
  return tok_;
}

base::Result<std::string> Conn::access() {
  // Held across the refresh: callers arriving meanwhile wait for its token.
  std::lock_guard lk(mu_);
  if (!tok_ || (tok_->access.empty() && tok_->refresh.empty())) return base::fail("尚未连接 Home Assistant");
  if (!tok_->access.empty() && env_.clock->now() < tok_->until) return tok_->access;
  auto fresh = postForm(env_, base_ + "/auth/token",
                        {{"grant_type", "refresh_token"}, {"refresh_token", tok_->refresh}, {"client_id", env_.clientId}});
  if (!fresh) return std::unexpected(fresh.error());
  fresh->refresh = tok_->refresh;
  tok_ = std::move(*fresh);
  return tok_->access;
}

base::Result<std::string> Conn::request(std::string_view method, std::string_view path, std::optional<std::string> body) {
  auto token = access();
  if (!token) return std::unexpected(token.error());
  auto req = baseRequest(env_, std::string(method), base_ + std::string(path), kMaxApiReply);
  req.headers.push_back({"Authorization", "Bearer " + *token});
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(*body);
  }
  auto r = send(env_, req);
  if (!r) return std::unexpected(r.error());
  if (r->status < 200 || r->status > 299)
    return base::fail(fmt::format("HA {} {} → HTTP {}：{}", method, path, r->status, trimmed(r->body)), ErrKind::Status,
                      r->status);
  return std::move(r->body);
}

base::Result<std::vector<Entity>> Conn::states() {
  auto body = request("GET", "/api/states");
  if (!body) return std::unexpected(body.error());
  auto j = base::parseJson(*body);
  if (!j || !j->is_array()) return base::fail("HA 实体列表无法解析", ErrKind::Decode);
  std::vector<Entity> out;
  for (const auto& el : *j) {
    if (!el.is_object()) continue;
    Entity e;
    base::take(el, "entity_id", e.id);
    base::take(el, "state", e.state);
    if (auto a = el.find("attributes"); a != el.end() && a->is_object()) e.attrs = *a;
    if (!wantDomain(e.id)) continue;
    if (e.id.starts_with("binary_sensor.")) {
      std::string cls;
      base::take(e.attrs, "device_class", cls);
      if (cls != "occupancy" && cls != "motion" && cls != "presence") continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

base::Status Conn::call(std::string_view domain, std::string_view service, const base::json& data) {
  if (!safeServiceName(domain) || !safeServiceName(service)) return base::fail(kNotAllowed);
  auto r = request("POST", "/api/services/" + std::string(domain) + "/" + std::string(service),
                   base::dumpJson(data.is_object() ? data : base::json::object()));
  if (!r) return std::unexpected(r.error());
  return {};
}

std::string Conn::version() {
  auto body = request("GET", "/api/config");
  if (!body) return "";
  std::string v;
  if (auto j = base::parseJson(*body); j && j->is_object()) base::take(*j, "version", v);
  return v;
}

base::Result<std::string> Conn::ws(const base::json& command, bool subscribe) {
  auto token = access();
  if (!token) return std::unexpected(token.error());
  return wsCommand(base_, *token, command, subscribe, env_.stop);
}

// ---- settings over the WebSocket ---------------------------------------------------------

base::Status coreConfig(Conn& c) {
  base::json cmd = {{"type", "config/core/update"}, {"time_zone", "Asia/Shanghai"}, {"country", "CN"},
                    {"language", kLanguage}, {"unit_system", "metric"}, {"currency", "CNY"}};
  auto r = c.ws(cmd);
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Status changePassword(Conn& c, std::string_view current, std::string_view next) {
  if (next.size() < 8) return base::fail("新密码至少 8 位");
  base::json cmd = {{"type", "config/auth_provider/homeassistant/change_password"},
                    {"current_password", std::string(current)},
                    {"new_password", std::string(next)}};
  auto r = c.ws(cmd);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace ha
