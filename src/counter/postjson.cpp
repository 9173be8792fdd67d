#include "counter/postjson.h"

#include <chrono>
#include <memory>

#include "shell/cloud.h"

namespace counter {

namespace {
constexpr std::chrono::seconds kPostTimeout{30};
// The reply is never read; this only bounds what the transfer may buffer.
constexpr std::uint64_t kPostReplyCap = 64 * 1024;
}  // namespace

net::HttpClient& cloudHttp() {
  static const std::shared_ptr<net::HttpClient> client = net::makeHttpClient();
  return *client;
}

void postJSON(std::string_view path, std::string body) {
  if (shell::cloudBase().empty()) return;
  auto req = net::jsonPost(shell::cloudUrl(path), std::move(body), kPostTimeout);
  req.maxBody = kPostReplyCap;
  (void)cloudHttp().send(req);
}

}  // namespace counter
