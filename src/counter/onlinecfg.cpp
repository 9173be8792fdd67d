#include "counter/onlinecfg.h"

#include <chrono>

#include "base/strings.h"
#include "net/url.h"

namespace counter {

namespace {
constexpr std::chrono::seconds kConfigTimeout{15};
constexpr std::uint64_t kConfigCap = 1 << 20;
}  // namespace

std::string configPath(std::string_view code, const std::vector<std::string>& lan, std::string_view uerr) {
  std::string path = "/c/config?code=" + net::queryEscape(code);
  if (!lan.empty()) path += "&lan=" + net::queryEscape(base::join(lan, ","));
  if (!uerr.empty()) path += "&uerr=" + net::queryEscape(uerr);
  return path;
}

base::Result<app::OnlineCfg> fetchOnlineCfg(const app::Cloud& cloud, std::string_view code,
                                            const std::vector<std::string>& lan, std::string_view uerr,
                                            std::stop_token stop) {
  if (code.empty()) return base::fail(kNoCafeCode, base::ErrKind::NotFound);
  if (!cloud.configured()) return base::fail("没有配置云端地址", base::ErrKind::Unavailable);
  platform::HttpRequest req;
  req.url = cloud.url(configPath(code, lan, uerr));
  req.timeout = kConfigTimeout;
  req.maxBody = kConfigCap;
  req.stop = stop;
  auto resp = cloud.http().send(req);
  if (!resp) return base::fail(resp.error());
  return app::decodeOnlineCfg(resp->body);
}

}  // namespace counter
