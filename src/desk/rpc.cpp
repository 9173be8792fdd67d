// Remote view: the poll for the cloud's requests, the relay to a PC's client
// agent, the answer sent back gzip-compressed, and the program icons taken
// out of answers and uploaded once each.
#include "desk/rpc.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "base/asio.h"
#include "base/gzip.h"
#include "base/strings.h"
#include "desk/desk.h"
#include "desk/lan.h"
#include "desk/model.h"
#include "net/url.h"
#include "platform/digest.h"

namespace desk {

namespace {

using J = base::ordered_json;

constexpr std::chrono::seconds kPollBackoffStep{2};
constexpr std::chrono::seconds kPollBackoffMax{60};
// Values in one answer: a directory of a hundred thousand entries has about a
// million; a PC inventing tiny values must not make the bar hold gigabytes.
constexpr std::size_t kMaxAnswerValues = 4'000'000;

void marshalTo(const J& v, std::string& out) {
  switch (v.type()) {
    case J::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        out += base::dumpJson(J(it.key()));
        out += ':';
        marshalTo(it.value(), out);
      }
      out += '}';
      return;
    }
    case J::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& x : v) {
        if (!first) out += ',';
        first = false;
        marshalTo(x, out);
      }
      out += ']';
      return;
    }
    case J::value_t::binary: {
      const auto& b = v.get_binary();
      out.append(b.begin(), b.end());
      return;
    }
    default:
      out += base::dumpJson(v);
  }
}

}  // namespace

std::optional<std::chrono::milliseconds> agentLimit(std::string_view kind) {
  if (kind == "log") return std::chrono::seconds(45);
  if (kind == "net") return std::chrono::seconds(25);
  if (kind == "ls" || kind == "apps" || kind == "desktop" || kind == "windows") return std::chrono::seconds(15);
  return std::nullopt;
}

std::optional<std::string> agentURL(std::string_view address, std::int64_t port, std::string_view kind,
                                    std::string_view path) {
  // The address comes from a PC's heartbeat: only an address literal, never
  // a name that something else could resolve.
  auto ip = parseIp(address);
  if (!ip || address.find('%') != std::string_view::npos) return std::nullopt;
  if (port < 1 || port > 65535) return std::nullopt;
  // An IPv4 address written the IPv6 way is reached as what it is.
  std::string host = ip->is_v6() && ip->to_v6().is_v4_mapped()
                         ? asio::ip::make_address_v4(asio::ip::v4_mapped, ip->to_v6()).to_string()
                         : hostForURL(address);
  std::string url = "http://" + host + ":" + std::to_string(port) + "/agent/";
  if (kind == "ls")
    url += "ls?path=" + net::queryEscape(path);
  else
    url += kind;
  return url;
}

std::string agentFailure(std::string_view kind, int status, std::string_view body) {
  CallError e = readError(status, body);
  if (status == 404 && (kind != "ls" || e.msg == "未找到")) {
    if (kind == "log") return "客户端版本过旧，不支持提取日志（请先更新客户端）";
    if (kind == "net") return "客户端版本过旧，不支持查看网络连接（请先更新到 1.9.33 以上）";
    return "客户端版本过旧，不支持浏览（请先更新客户端）";
  }
  if (status == 403 && e.msg == "只接受吧台的请求") return "客户端拒绝了吧台的请求（吧台地址与客户端记录的不一致）";
  if (status == 503) return "客户端正忙，请稍后再试";
  if (status == 504 && kind == "log") return "客户端提取日志超时，请稍后再试";
  return e.msg;
}

std::optional<J> parseExact(std::string_view text) {
  return parseOrdered(text, {.exactNumbers = true, .maxDepth = kMaxAnswerDepth, .maxValues = kMaxAnswerValues});
}

std::string marshalExact(const J& v) {
  std::string out;
  marshalTo(v, out);
  return out;
}

std::string iconHash(std::string_view png) {
  platform::Sha256 h;
  h.update(png);
  auto d = h.finish();
  return base::hexLower(std::span<const std::uint8_t>(d.data(), 16));
}

IconStore stripIcons(J& answer) {
  IconStore icons;
  if (!answer.is_object()) return icons;
  for (const char* list : {"apps", "entries", "items"}) {
    auto it = answer.find(list);
    if (it == answer.end() || !it->is_array()) continue;
    for (auto& el : *it) {
      if (!el.is_object()) continue;
      auto icon = el.find("icon");
      if (icon == el.end() || !icon->is_string() || icon->get_ref<const std::string&>().empty()) continue;
      auto bytes = base::base64Decode(icon->get_ref<const std::string&>());
      el.erase(icon);
      if (!bytes) continue;
      std::string hash = iconHash(*bytes);
      el["icon_hash"] = hash;
      icons.emplace(std::move(hash), std::move(*bytes));
    }
  }
  return icons;
}

std::expected<std::string, std::string> gzipJSON(const J& v) {
  auto z = base::gzip(marshalExact(v), 9);
  if (!z) return std::unexpected("压缩数据失败");
  return base::base64Encode(*z);
}

// ---- the poll and the relay ---------------------------------------------------------

void Desk::ensureRPC() {
  std::lock_guard lk(mu_);
  if (!enabled_ || rpcRunning_ || done_.stop_requested()) return;
  if (rpcThread_.joinable()) rpcThread_.join();
  rpcRunning_ = true;
  rpcThread_ = std::thread([this] { rpcLoop(); });
}

void Desk::stopRPC() {
  std::thread t;
  {
    std::unique_lock lk(mu_);
    rpcCv_.notify_all();
    t = std::move(rpcThread_);
  }
  if (t.joinable()) t.join();
  // The requests still running end soon: their calls stop with the module.
  std::unique_lock lk(mu_);
  rpcCv_.wait(lk, [&] { return rpcActive_ == 0; });
}

void Desk::rpcLoop() {
  auto stop = done_.get_token();
  auto pause = [&](std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    rpcCv_.wait_for(lk, d, [&] { return stop.stop_requested() || !enabled_; });
  };
  std::int64_t fails = 0;
  try {
    while (!stop.stop_requested()) {
      bool ready = false;
      {
        std::unique_lock lk(mu_);
        rpcCv_.wait(lk, [&] { return rpcActive_ < kMaxRpcRunning || stop.stop_requested() || !enabled_; });
        if (!enabled_ || stop.stop_requested()) break;
        ready = !token_.empty() && lan_ != nullptr;
      }
      if (!ready) {
        pause(kRpcNotReady);
        continue;
      }
      std::optional<CallError> err;
      base::json request;
      if (auto r = api({.method = "GET", .path = "/api/bar/rpc", .timeout = kRpcPoll}); !r) {
        err = r.error();
      } else if (auto j = decodeReply(*r); !j) {
        err = j.error();
      } else if (j->is_object()) {
        if (auto it = j->find("request"); it != j->end()) request = std::move(*it);
      } else if (!j->is_null()) {
        err = CallError{0, "云端返回的数据无法识别"};
      }
      if (err) {
        ++fails;
        if (fails > 2) logf("远程查看轮询失败（第 {} 次）：{}", fails, base::escapeForLog(err->text(), 512));
        // A cloud without remote view: ask again rarely.
        if (err->status == 404 && fails <= 5) fails = 6;
        pause(std::min<std::chrono::milliseconds>(kPollBackoffStep * std::min<std::int64_t>(fails, 1000),
                                                  kPollBackoffMax));
        continue;
      }
      fails = 0;
      if (!request.is_object()) continue;
      {
        std::lock_guard lk(mu_);
        ++rpcActive_;
      }
      try {
        std::thread([this, req = std::move(request)] {
          try {
            handleRPC(req);
          } catch (const std::exception& e) {
            recovered("远程查看请求", e.what());
          } catch (...) {
            recovered("远程查看请求", "未知错误");
          }
          std::lock_guard lk(mu_);
          --rpcActive_;
          rpcCv_.notify_all();
        }).detach();
      } catch (const std::system_error& e) {
        recovered("远程查看请求", e.what());
        std::lock_guard lk(mu_);
        --rpcActive_;
      }
    }
  } catch (const std::exception& e) {
    recovered("远程查看", e.what());
  } catch (...) {
    recovered("远程查看", "未知错误");
  }
  std::lock_guard lk(mu_);
  rpcRunning_ = false;
}

void Desk::handleRPC(const base::json& raw) {
  std::string id, mac, method, path;
  if (!raw.is_object()) return;
  base::take(raw, "id", id);
  base::take(raw, "mac", mac);
  base::take(raw, "method", method);
  base::take(raw, "path", path);
  if (id.empty()) return;
  mac = normalizeMac(mac);

  J result;
  IconStore icons;
  auto answer = callAgent(mac, method, path);
  if (answer) {
    icons = stripIcons(*answer);
    if (auto data = gzipJSON(*answer)) {
      result["ok"] = true;
      result["data_gz"] = std::move(*data);
    } else {
      answer = std::unexpected(data.error());
      icons.clear();
    }
  }
  if (!answer) {
    logf("远程浏览 {} {} → {} 失败：{}", base::escapeForLog(method, 64), base::escapeForLog(path, 512),
         base::escapeForLog(mac, 64), base::escapeForLog(answer.error(), 512));
    result = J::object();
    result["ok"] = false;
    result["error"] = answer.error();
  }
  auto posted = api({.method = "POST",
                     .path = "/api/bar/rpc/" + net::pathSegmentEscape(id),
                     .body = marshal(result),
                     .timeout = kRpcResult});
  // A large answer is not held while the icons go up.
  result = nullptr;
  if (answer) *answer = nullptr;
  if (!posted) logf("回传远程浏览结果失败：{}", base::escapeForLog(posted.error().text(), 512));
  if (!icons.empty()) uploadIcons(icons);
}

std::expected<J, std::string> Desk::callAgent(std::string_view mac, std::string_view kind, std::string_view path) {
  auto limit = agentLimit(kind);
  if (!limit) return std::unexpected("不支持的请求：" + std::string(kind));
  if (o_.rpcLimit.count() > 0) limit = o_.rpcLimit;

  std::string address, name;
  std::int64_t port = 0;
  {
    std::lock_guard lk(mu_);
    auto it = machines_.find(normalizeMac(mac));
    if (it == machines_.end() || o_.clock->now() - it->second.lastSeen > kOnlineAge)
      return std::unexpected(kErrOffline);
    address = peerAddress(it->second);
    name = it->second.name;
    port = it->second.p2pPort;
  }
  if (port < 1) return std::unexpected(kErrNoService);
  auto url = agentURL(address, port, kind, path);
  if (!url) return std::unexpected(kErrUnreachable);
  logf("远程浏览：{}（{}）{} {}", base::escapeForLog(name, 128), address, kind, base::escapeForLog(path, 512));

  platform::HttpRequest req;
  req.url = *url;
  req.headers.push_back({"User-Agent", kUserAgent});
  req.headers.push_back({"Accept", "application/json"});
  req.timeout = *limit;
  req.connectTimeout = std::min<std::chrono::milliseconds>(kAgentConnect, *limit);
  req.maxBody = kMaxAgentAnswer;
  req.proxy = platform::Proxy::None;
  req.keepAlive = false;
  req.stop = done_.get_token();
  auto r = o_.http ? o_.http->send(req) : base::fail("没有 HTTP 客户端");
  if (!r) {
    switch (r.error().kind) {
      case base::ErrKind::Timeout: return std::unexpected(kErrTimeout);
      // An answer past the cap cannot be read as a whole.
      case base::ErrKind::TooLarge: return std::unexpected(kErrUnreadable);
      default: return std::unexpected(kErrUnreachable);
    }
  }
  if (r->status < 200 || r->status > 299) return std::unexpected(agentFailure(kind, r->status, r->body));
  std::string body = base::sanitizeUtf8(r->body);
  r->body = {};
  auto v = parseExact(body);
  if (!v) return std::unexpected(kErrUnreadable);
  return std::move(*v);
}

void Desk::uploadIcons(const IconStore& icons) {
  J query;
  query["hashes"] = J::array();
  for (const auto& [hash, bytes] : icons) query["hashes"].push_back(hash);
  auto failed = [&](const std::string& why) { logf("上传程序图标失败：{}", base::escapeForLog(why, 512)); };

  auto r = api({.method = "POST", .path = "/api/bar/icons/missing", .body = marshal(query), .timeout = kIconsMissing});
  if (!r) return failed(r.error().text());
  auto j = decodeReply(*r);
  if (!j) return failed(j.error().text());
  base::json missing = base::json::array();
  if (j->is_object()) {
    if (auto it = j->find("missing"); it != j->end() && !it->is_null()) missing = *it;
  } else if (!j->is_null()) {
    return failed("云端返回的数据无法识别");
  }
  if (!missing.is_array()) return failed("云端返回的数据无法识别");

  std::size_t count = 0;
  J batch = J::array();
  auto send = [&]() -> bool {
    J body;
    body["icons"] = std::move(batch);
    batch = J::array();
    auto sent = api({.method = "POST", .path = "/api/bar/icons", .body = marshal(body), .timeout = kIconsUpload});
    if (!sent) failed(sent.error().text());
    return sent.has_value();
  };
  for (const auto& h : missing) {
    if (!h.is_string()) continue;
    auto it = icons.find(h.get<std::string>());
    if (it == icons.end()) continue;
    J one;
    one["hash"] = it->first;
    one["png"] = base::base64Encode(it->second);
    batch.push_back(std::move(one));
    ++count;
    if (batch.size() == kIconBatch && !send()) return;
  }
  if (!batch.empty() && !send()) return;
  if (count > 0) logf("已上传 {} 个程序图标", count);
}

}  // namespace desk
