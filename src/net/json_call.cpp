#include "net/json_call.h"

namespace net {

platform::HttpRequest jsonRequest(std::string url, std::string body, std::chrono::milliseconds timeout) {
  platform::HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers.push_back({"Content-Type", "application/json"});
  r.timeout = timeout;
  return r;
}

}  // namespace net
