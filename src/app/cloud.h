// The platform cloud: where it is, and the one client every module calls it
// with.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/http_client.h"

namespace app {

// The cloud base URL: ORBIX_CLOUD_URL when set (http:// allowed there, for
// staging and tests), else the build's setting. An origin without a trailing
// slash; empty when neither names a usable http(s) origin.
std::string chooseCloudBase(std::string_view envValue, bool envSet, std::string_view built);
std::string cloudBaseFromEnvironment();

class Cloud {
 public:
  Cloud(std::string base, std::shared_ptr<platform::HttpClient> http);

  const std::string& base() const { return base_; }
  bool configured() const { return !base_.empty(); }
  // base + pathAndQuery ("/c/config?code=...").
  std::string url(std::string_view pathAndQuery) const;
  // base + "/counter?v=1.7.14"
  std::string consoleUrl() const;
  // Thread-safe: one client serves every module.
  platform::HttpClient& http() const { return *http_; }

  // POST base + `path` with `body` as application/json, 30 s overall. Fire
  // and forget: the reply is not looked at and failures are dropped (the next
  // report supersedes this one). Nothing is sent without a cloud.
  void postJSON(std::string_view path, std::string body, std::stop_token stop = {}) const;

 private:
  std::string base_;
  std::shared_ptr<platform::HttpClient> http_;
};

}  // namespace app
