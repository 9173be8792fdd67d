#include "counter/onlinecfg.h"

#include <chrono>

#include "base/json.h"
#include "base/strings.h"
#include "counter/cafecode.h"
#include "counter/lanaddr.h"
#include "counter/postjson.h"
#include "counter/upderr.h"
#include "net/url.h"
#include "shell/cloud.h"

namespace counter {

namespace {
constexpr std::chrono::seconds kConfigTimeout{15};
constexpr std::uint64_t kConfigCap = 1 << 20;
}  // namespace

hv::Result<OnlineCfg> decodeOnlineCfg(std::string_view body) {
  auto j = hv::parseFirstJson(body);
  if (!j) return hv::fail("在线配置不是 JSON：" + j.error().message, hv::ErrKind::Decode);
  if (!j->is_object()) return hv::fail("在线配置不是 JSON 对象", hv::ErrKind::Decode);
  OnlineCfg c;
  hv::take(*j, "ok", c.ok);
  hv::take(*j, "mode", c.mode);
  hv::take(*j, "from", c.from);
  hv::take(*j, "to", c.to);
  hv::take(*j, "prefix", c.prefix);
  hv::take(*j, "every", c.every);
  hv::take(*j, "test", c.test);
  hv::take(*j, "eco", c.eco);
  hv::take(*j, "mscan", c.mscan);
  hv::take(*j, "namescan", c.namescan);
  hv::take(*j, "ha", c.ha);
  hv::take(*j, "fallback", c.fallback);
  hv::take(*j, "ips", c.ips);
  return c;
}

std::string configPath(std::string_view code, const std::vector<std::string>& lan, std::string_view uerr) {
  std::string path = "/c/config?code=" + net::queryEscape(code);
  if (!lan.empty()) path += "&lan=" + net::queryEscape(hv::join(lan, ","));
  if (!uerr.empty()) path += "&uerr=" + net::queryEscape(uerr);
  return path;
}

hv::Result<OnlineCfg> fetchOnlineCfg(std::stop_token stop) {
  std::string code = machineCode();
  if (code.empty()) return hv::fail(kNoCafeCode, hv::ErrKind::NotFound);
  if (shell::cloudBase().empty()) return hv::fail("没有配置云端地址", hv::ErrKind::Unavailable);
  net::HttpRequest req;
  req.url = shell::cloudUrl(configPath(code, lanIPv4s(), updErr()));
  req.timeout = kConfigTimeout;
  req.maxBody = kConfigCap;
  req.stop = stop;
  auto resp = cloudHttp().send(req);
  if (!resp) return hv::fail(resp.error());
  return decodeOnlineCfg(resp->body);
}

}  // namespace counter
