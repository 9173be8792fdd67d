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

// Browsers escape strings as JavaScript holds them, so a page's text can
// reach us as a lone UTF-16 surrogate ("\ud800"), which JSON parsers refuse.
// Such escapes become U+FFFD; pairs stay. Returns false when there were none.
bool replaceLoneSurrogates(std::string_view in, std::string& out) {
  auto hex4 = [&](std::size_t at, unsigned& v) {
    if (at + 4 > in.size()) return false;
    v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      char c = in[i];
      unsigned d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 16;
      if (d > 15) return false;
      v = v * 16 + d;
    }
    return true;
  };
  bool changed = false;
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\' || i + 1 >= in.size()) {
      out.push_back(in[i]);
      continue;
    }
    unsigned v = 0;
    if (in[i + 1] != 'u' || !hex4(i + 2, v) || v < 0xD800 || v > 0xDFFF) {
      out.append(in.substr(i, 2));  // any other escape, copied whole
      ++i;
      continue;
    }
    unsigned low = 0;
    if (v <= 0xDBFF && i + 7 < in.size() && in[i + 6] == '\\' && in[i + 7] == 'u' && hex4(i + 8, low) &&
        low >= 0xDC00 && low <= 0xDFFF) {
      out.append(in.substr(i, 12));
      i += 11;
      continue;
    }
    out += "\\ufffd";
    changed = true;
    i += 5;
  }
  return changed;
}

// The id of a reply whose text begins `{"id":N` (as browsers write replies),
// for a message too long to read whole.
std::optional<std::int64_t> leadingId(std::string_view head) {
  constexpr std::string_view kLead = "{\"id\":";
  if (!head.starts_with(kLead)) return std::nullopt;
  std::int64_t id = 0;
  std::size_t i = kLead.size(), digits = 0;
  for (; i < head.size() && head[i] >= '0' && head[i] <= '9' && digits < 18; ++i, ++digits) id = id * 10 + (head[i] - '0');
  if (digits == 0 || i >= head.size() || (head[i] != ',' && head[i] != '}')) return std::nullopt;
  return id;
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
          // A reply too long to take still ends its command's wait.
          acc.append(part.substr(0, 32));
          if (auto id = leadingId(acc)) failOne(*id, "浏览器的回答太长，没有接收", base::ErrKind::TooLarge);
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

void CdpConnection::failOne(std::int64_t id, const std::string& why, base::ErrKind kind) {
  std::function<void(CdpReply)> cb;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    cb = std::move(it->second);
    pending_.erase(it);
  }
  cb(base::fail(why, kind));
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
  if (!parsed) {
    std::string mended;
    if (replaceLoneSurrogates(text, mended)) parsed = base::parseJson(mended);
  }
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
