#include "app/cloud.h"

#include "app/identity.h"
#include "base/strings.h"
#include "net/json_call.h"
#include "net/url.h"
#include "platform/sys.h"

namespace app {

namespace {

constexpr std::chrono::seconds kPostTimeout{30};
// The reply is never read; this only bounds what the transfer may buffer.
constexpr std::uint64_t kPostReplyCap = 64 * 1024;

// Accepts "http(s)://host[:port]" with an optional trailing slash and nothing
// after the authority; returns the origin without the slash, else "".
std::string normaliseOrigin(std::string_view raw, bool allowHttp) {
  std::string s = base::trim(raw);
  while (!s.empty() && s.back() == '/') s.pop_back();
  auto parts = net::parseUrl(s);
  if (!parts || !parts->path.empty() || !parts->query.empty()) return {};
  if (parts->scheme != "https" && !(allowHttp && parts->scheme == "http")) return {};
  if (s.find_first_of("#@ ") != std::string::npos) return {};
  return s;
}

}  // namespace

std::string chooseCloudBase(std::string_view envValue, bool envSet, std::string_view built) {
  if (envSet && !base::trimView(envValue).empty()) return normaliseOrigin(envValue, true);
  return normaliseOrigin(built, false);
}

std::string cloudBaseFromEnvironment() {
  auto e = platform::env("ORBIX_CLOUD_URL");
  return chooseCloudBase(e.value_or(""), e.has_value(), build::kCloudUrl);
}

Cloud::Cloud(std::string base, std::shared_ptr<platform::HttpClient> http)
    : base_(std::move(base)), http_(std::move(http)) {}

std::string Cloud::url(std::string_view pathAndQuery) const {
  return base_ + std::string(pathAndQuery);
}

std::string Cloud::consoleUrl() const {
  return url(std::string("/counter?v=") + kVersion);
}

void Cloud::postJSON(std::string_view path, std::string body, std::stop_token stop) const {
  if (!configured()) return;
  auto req = net::jsonRequest(url(path), std::move(body), kPostTimeout);
  req.maxBody = kPostReplyCap;
  req.stop = stop;
  (void)http_->send(req);
}

}  // namespace app
