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

base::Result<OnlineCfg> decodeOnlineCfg(std::string_view body) {
  auto j = base::parseFirstJson(body);
  if (!j) return base::fail("在线配置不是 JSON：" + j.error().message, base::ErrKind::Decode);
  if (!j->is_object()) return base::fail("在线配置不是 JSON 对象", base::ErrKind::Decode);
  OnlineCfg c;
  base::take(*j, "ok", c.ok);
  base::take(*j, "mode", c.mode);
  base::take(*j, "from", c.from);
  base::take(*j, "to", c.to);
  base::take(*j, "prefix", c.prefix);
  base::take(*j, "every", c.every);
  base::take(*j, "test", c.test);
  base::take(*j, "eco", c.eco);
  base::take(*j, "mscan", c.mscan);
  base::take(*j, "namescan", c.namescan);
  base::take(*j, "ha", c.ha);
  base::take(*j, "fallback", c.fallback);
  base::take(*j, "ips", c.ips);
  return c;
}

std::string configPath(std::string_view code, const std::vector<std::string>& lan, std::string_view uerr) {
  std::string path = "/c/config?code=" + net::queryEscape(code);
  if (!lan.empty()) path += "&lan=" + net::queryEscape(base::join(lan, ","));
  if (!uerr.empty()) path += "&uerr=" + net::queryEscape(uerr);
  return path;
}

base::Result<OnlineCfg> fetchOnlineCfg(std::stop_token stop) {
  std::string code = machineCode();
  if (code.empty()) return base::fail(kNoCafeCode, base::ErrKind::NotFound);
  if (shell::cloudBase().empty()) return base::fail("没有配置云端地址", base::ErrKind::Unavailable);
  net::HttpRequest req;
  req.url = shell::cloudUrl(configPath(code, lanIPv4s(), updErr()));
  req.timeout = kConfigTimeout;
  req.maxBody = kConfigCap;
  req.stop = stop;
  auto resp = cloudHttp().send(req);
  if (!resp) return base::fail(resp.error());
  return decodeOnlineCfg(resp->body);
}

}  // namespace counter
