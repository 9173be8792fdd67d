// Helpers of the update tests: a scripted HTTP client that answers by URL and
// records every request, patches, files.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http_client.h"

namespace updatetest {

class RouteClient final : public platform::HttpClient {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    base::ErrKind fail = base::ErrKind::Generic;  // not Generic: the transfer fails with this kind
  };

  void on(const std::string& url, Answer a) {
    std::lock_guard lk(mu_);
    routes_[url] = std::move(a);
  }
  void on(const std::string& url, int status, std::string body = {}) { on(url, Answer{status, std::move(body)}); }

  std::vector<platform::HttpRequest> sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const auto& r : sent()) out.push_back(r.url);
    return out;
  }

  base::Result<platform::HttpResponse> send(const platform::HttpRequest& req) override {
    Answer a{404, "not scripted"};
    {
      std::lock_guard lk(mu_);
      sent_.push_back(req);
      if (auto it = routes_.find(req.url); it != routes_.end()) a = it->second;
    }
    if (a.fail != base::ErrKind::Generic) return base::fail("scripted failure", a.fail);
    if (a.body.size() > req.maxBody) return base::fail("too large", base::ErrKind::TooLarge);
    platform::HttpResponse r;
    r.status = a.status;
    r.body = a.body;
    return r;
  }
  base::Result<platform::DownloadResult> download(const platform::HttpRequest&, const std::filesystem::path&, bool,
                                                  const platform::Progress&) override {
    return base::fail("not used by the update");
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Answer> routes_;
  std::vector<platform::HttpRequest> sent_;
};

// The whole file, or "" when it cannot be read.
std::string slurp(const std::filesystem::path& p);

// A few KiB of `text` repeated: a patch between two of these is smaller than
// what it rebuilds (the limit bounds both).
std::string program(const char* text);

// An ORD1 patch that rebuilds `neu` from `old` with one record that copies
// everything from the extra section (enough for the fetch tests; the applier
// has its own).
std::string simplePatch(std::string_view old, std::string_view neu);

}  // namespace updatetest
