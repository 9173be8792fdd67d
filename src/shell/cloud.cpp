#include "shell/cloud.h"

#include "base/strings.h"
#include "base/version.h"
#include "build_settings.h"
#include "net/url.h"
#include "platform/sys.h"

namespace shell {

namespace {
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

const std::string& cloudBase() {
  static const std::string origin = [] {
    auto e = platform::env("ORBIX_CLOUD_URL");
    return chooseCloudBase(e.value_or(""), e.has_value(), app::build::kCloudUrl);
  }();
  return origin;
}

std::string cloudUrl(std::string_view pathAndQuery) { return cloudBase() + std::string(pathAndQuery); }

std::string consoleUrl() { return cloudUrl(std::string("/counter?v=") + base::kVersion); }
std::string deskApiBase() { return cloudUrl("/desk"); }
std::string haClientId() { return cloudUrl("/ha/"); }
std::string haRedirectUri() { return cloudUrl("/ha/"); }

std::string resolveCloudUrl(std::string_view ref) { return net::resolveUrl(cloudBase() + "/", ref); }

}  // namespace shell
