#include "platform/cdp.h"

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"

namespace platform {

namespace {

// Odd messages are noted, but a browser that sends nothing else must not fill
// the log.
constexpr int kMaxOddNotes = 20;

std::string excerpt(std::string_view text) {
  constexpr std::size_t kShown = 200;
  std::string s = base::escapeForLog(text.substr(0, kShown));
  if (text.size() > kShown) s += fmt::format("…（共 {} 字节）", text.size());
  return s;
}

struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<CdpReply> reply;
};

}  // namespace

CdpConnection::CdpConnection(std::unique_ptr<PipeEnd> toBrowser, std::unique_ptr<PipeEnd> fromBrowser,
                             Handlers handlers)
    : out_(std::move(toBrowser)), in_(std::move(fromBrowser)), handlers_(std::move(handlers)) {
  reader_ = std::thread([this] { readLoop(); });
}

CdpConnection::~CdpConnection() {
  in_->cancel();
  if (reader_.joinable()) reader_.join();
  out_->close();
  in_->close();
}

void CdpConnection::closeSending() {
  std::lock_guard lk(writeMu_);
  out_->close();
}

void CdpConnection::send(std::string_view method, base::json params, std::string_view sessionId,
                         std::function<void(CdpReply)> done) {
  std::int64_t id;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      if (done) done(base::fail("浏览器已断开", base::ErrKind::Io));
      return;
    }
    id = ++nextId_;
    pending_.emplace(id, done ? std::move(done) : [](CdpReply) {});
  }
  base::json msg = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!sessionId.empty()) msg["sessionId"] = sessionId;
  std::string text = base::dumpJson(msg);
  text.push_back('\0');
  base::Status written;
  {
    std::lock_guard lk(writeMu_);
    written = out_->writeAll(text);
  }
  if (!written) {
    std::function<void(CdpReply)> cb;
    {
      std::lock_guard lk(mu_);
      auto it = pending_.find(id);
      if (it == pending_.end()) return;  // the reader failed it meanwhile
      cb = std::move(it->second);
      pending_.erase(it);
    }
    cb(base::fail(fmt::format("发给浏览器的 {} 没有送出：{}", method, written.error().message), base::ErrKind::Io));
  }
}

CdpReply CdpConnection::call(std::string_view method, base::json params, std::string_view sessionId,
                             std::chrono::milliseconds limit) {
  auto w = std::make_shared<Waiter>();
  send(method, std::move(params), sessionId, [w](CdpReply r) {
    std::lock_guard lk(w->mu);
    w->reply = std::move(r);
    w->cv.notify_all();
  });
  std::unique_lock lk(w->mu);
  if (w->cv.wait_for(lk, limit, [&] { return w->reply.has_value(); })) return std::move(*w->reply);
  // The reply may still come; the waiter it would reach is kept alive by the
  // callback and is dropped with it.
  return base::fail(fmt::format("浏览器 {} 毫秒内没有回答 {}", limit.count(), method), base::ErrKind::Timeout);
}

void CdpConnection::readLoop() {
  std::string acc;
  bool skipping = false;
  std::vector<char> buf(64 * 1024);
  std::string why = "浏览器关闭了调试管道";
  while (true) {
    auto n = in_->read(buf);
    if (!n) {
      why = "读取浏览器调试管道出错：" + n.error().message;
      break;
    }
    if (*n == 0) break;
    std::string_view chunk(buf.data(), *n);
    while (!chunk.empty()) {
      auto nul = chunk.find('\0');
      std::string_view part = chunk.substr(0, nul);
      if (!skipping) {
        if (acc.size() + part.size() > kCdpMaxMessage) {
          base::diagf("浏览器发来的消息超过 {} MiB，已丢弃", kCdpMaxMessage >> 20);
          acc.clear();
          acc.shrink_to_fit();
          skipping = true;
        } else {
          acc.append(part);
        }
      }
      if (nul == std::string_view::npos) break;
      if (!skipping) handleMessage(acc);
      acc.clear();
      skipping = false;
      chunk.remove_prefix(nul + 1);
    }
  }
  if (!acc.empty()) base::diagf("浏览器的最后一条消息不完整（{} 字节），已丢弃", acc.size());
  closed_ = true;
  failPending(why);
  if (handlers_.onClosed) handlers_.onClosed();
}

void CdpConnection::failPending(const std::string& why) {
  std::map<std::int64_t, std::function<void(CdpReply)>> left;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    left.swap(pending_);
  }
  for (auto& [id, cb] : left) cb(base::fail(why, base::ErrKind::Io));
}

void CdpConnection::handleMessage(std::string_view text) {
  auto odd = [&](std::string_view what) {
    if (oddLogged_ >= kMaxOddNotes) return;
    if (++oddLogged_ == kMaxOddNotes) base::diagf("浏览器消息{}：{}（之后同类问题不再记录）", what, excerpt(text));
    else base::diagf("浏览器消息{}：{}", what, excerpt(text));
  };
  auto parsed = base::parseJson(text);
  if (!parsed || !parsed->is_object()) return odd("不是 JSON 对象");
  base::json& msg = *parsed;

  if (auto idIt = msg.find("id"); idIt != msg.end()) {
    if (!idIt->is_number_integer()) return odd("的编号无效");
    std::int64_t id = idIt->get<std::int64_t>();
    std::function<void(CdpReply)> cb;
    {
      std::lock_guard lk(mu_);
      auto it = pending_.find(id);
      if (it != pending_.end()) {
        cb = std::move(it->second);
        pending_.erase(it);
      }
    }
    if (!cb) return odd("回答了没有发过的命令");
    if (auto err = msg.find("error"); err != msg.end()) {
      std::string message;
      if (err->is_object()) base::take(*err, "message", message);
      std::int64_t code = 0;
      if (err->is_object()) base::take(*err, "code", code);
      cb(base::fail(fmt::format("浏览器拒绝了命令：{}", base::escapeForLog(message)), base::ErrKind::Status,
                    static_cast<int>(code)));
      return;
    }
    auto result = msg.find("result");
    cb(result != msg.end() && result->is_object() ? std::move(*result) : base::json::object());
    return;
  }

  CdpEvent ev;
  if (!base::take(msg, "method", ev.method) || ev.method.empty()) return odd("既不是回答也不是事件");
  base::take(msg, "sessionId", ev.sessionId);
  if (auto p = msg.find("params"); p != msg.end() && p->is_object()) ev.params = std::move(*p);
  else ev.params = base::json::object();
  if (handlers_.onEvent) handlers_.onEvent(std::move(ev));
}

}  // namespace platform
