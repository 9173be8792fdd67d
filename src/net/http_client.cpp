#include "net/http_client.h"

#include "base/strings.h"

namespace net {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (base::iequalsAscii(h.name, name)) return h.value;
  return std::nullopt;
}

HttpRequest jsonPost(std::string url, std::string body, std::chrono::milliseconds timeout) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers.push_back({"Content-Type", "application/json"});
  r.timeout = timeout;
  return r;
}

}  // namespace net
