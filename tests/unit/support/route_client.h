// A scripted HTTP client for unit tests: answers by URL and records every
// request.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http_client.h"

namespace unittest {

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
    std::function<void(const platform::HttpRequest&)> hook;
    std::function<std::optional<Answer>(const platform::HttpRequest&)> responder;
    {
      std::lock_guard lk(mu_);
      sent_.push_back(req);
      if (auto it = routes_.find(req.url); it != routes_.end()) a = it->second;
      hook = onSend_;
      responder = respond_;
    }
    if (hook) hook(req);
    if (responder) {
      if (auto dynamic = responder(req)) a = std::move(*dynamic);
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
    return base::fail("not scripted");
  }

  // Answers by the request itself (a body, say); nullopt: the route's answer.
  void respond(std::function<std::optional<Answer>(const platform::HttpRequest&)> f) {
    std::lock_guard lk(mu_);
    respond_ = std::move(f);
  }

  // Runs for every request before it is answered (without the client's lock).
  void onSend(std::function<void(const platform::HttpRequest&)> f) {
    std::lock_guard lk(mu_);
    onSend_ = std::move(f);
  }

 private:
  mutable std::mutex mu_;
  std::function<void(const platform::HttpRequest&)> onSend_;
  std::function<std::optional<Answer>(const platform::HttpRequest&)> respond_;
  std::map<std::string, Answer> routes_;
  std::vector<platform::HttpRequest> sent_;
};

}  // namespace unittest
