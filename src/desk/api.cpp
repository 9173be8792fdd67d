#include "desk/api.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/strings.h"

namespace desk {

std::string CallError::text() const {
  if (!http()) return msg;
  return fmt::format("HTTP {}：{}", status, msg);
}

namespace {

// The first `n` characters (code points) of UTF-8 text.
std::string firstChars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    i = std::min(s.size(), i + len);
    ++count;
  }
  return base::sanitizeUtf8(s.substr(0, i));
}

}  // namespace

CallError readError(int status, std::string_view body) {
  body = body.substr(0, kMaxErrorBody);
  CallError e{status, ""};
  if (auto j = base::parseJson(body); j && j->is_object()) {
    auto it = j->find("error");
    if (it != j->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      e.msg = it->get<std::string>();
      return e;
    }
  }
  e.msg = firstChars(body, 200);
  if (e.msg.empty()) e.msg = fmt::format("HTTP {}", status);
  return e;
}

std::string marshal(const base::ordered_json& v) {
  return base::dumpJson(v);
}

CallResult<std::string> callApi(platform::HttpClient& http, std::string_view apiBase, const Call& c) {
  platform::HttpRequest req;
  req.method = c.method;
  req.url = std::string(apiBase) + c.path;
  req.headers.push_back({"User-Agent", kUserAgent});
  req.headers.push_back({"Accept", "application/json"});
  if (!c.token.empty()) req.headers.push_back({"Authorization", "Bearer " + c.token});
  if (c.body) {
    req.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
    req.body = *c.body;
  }
  req.timeout = c.timeout;
  req.connectTimeout = std::chrono::seconds(15);
  req.maxBody = kMaxReply;
  req.proxy = platform::Proxy::None;
  req.stop = c.stop;
  auto r = http.send(req);
  if (!r) return std::unexpected(CallError{0, r.error().message});
  if (r->status < 200 || r->status > 299) return std::unexpected(readError(r->status, r->body));
  return std::move(r->body);
}

CallResult<base::json> decodeReply(std::string_view body) {
  // Text in a wrong encoding is not a reason to refuse the whole reply.
  auto j = base::parseJson(base::sanitizeUtf8(body));
  if (!j) return std::unexpected(CallError{0, "云端返回的数据无法识别：" + j.error().message});
  return std::move(*j);
}

std::string resolveCloudURL(std::string_view apiBase, std::string_view u) {
  if (u.empty()) return std::string(u);
  std::string lower = base::toLowerAscii(u.substr(0, 8));
  if (lower.starts_with("http://") || lower.starts_with("https://")) return std::string(u);
  std::string out(apiBase);
  if (u.front() != '/') out += '/';
  out += u;
  return out;
}

namespace {

// base × 2^(n−1), the exponent saturating at `capExp` (the cap is reached
// long before, so the product never overflows).
std::chrono::seconds doubling(std::chrono::seconds base, std::int64_t n, int capExp, std::chrono::seconds cap) {
  std::int64_t e = std::clamp<std::int64_t>(n - 1, 0, capExp);
  return std::min(base * (std::int64_t{1} << e), cap);
}

}  // namespace

std::chrono::seconds loginRejectDelay(std::int64_t n) {
  return doubling(std::chrono::minutes(5), n, 10, std::chrono::hours(1));
}

std::chrono::seconds reauthDelay(std::int64_t n) {
  return doubling(std::chrono::seconds(1), n, 10, std::chrono::seconds(60));
}

std::chrono::seconds failureDelay(std::int64_t n) {
  n = std::clamp<std::int64_t>(n, 1, 12);
  return std::min(std::chrono::seconds(5 * n), std::chrono::seconds(60));
}

std::string compactDuration(std::chrono::seconds d) {
  std::int64_t s = d.count();
  if (s <= 0) return "0s";
  std::int64_t h = s / 3600, m = (s / 60) % 60, sec = s % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, sec);
  if (m > 0) return fmt::format("{}m{}s", m, sec);
  return fmt::format("{}s", sec);
}

}  // namespace desk
