#include "net/http_server.h"

#include "net/runtime.h"

#include "base/asio.h"  // first: Boost 1.74 needs <utility> before its awaitable header

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "net/runtime.h"
#include "net/url.h"
#include "platform/file_read.h"
#include "platform/sockets.h"

namespace net {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using base::ErrKind;

// ---------------------------------------------------------------------------
// Requests and replies
// ---------------------------------------------------------------------------

std::optional<std::string_view> ServerRequest::header(std::string_view name) const {
  for (const auto& h : headers)
    if (base::iequalsAscii(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

void ServerResponse::setHeader(std::string name, std::string value) {
  for (auto& h : headers) {
    if (base::iequalsAscii(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::move(name), std::move(value)});
}

void ServerResponse::send(int st, std::string contentType, std::string body) {
  status = st;
  setHeader("Content-Type", std::move(contentType));
  setBody(std::move(body));
}

void ServerResponse::setBody(std::string body) {
  body_ = std::move(body);
  shared_.reset();
  stream_.reset();
  streamLength_ = 0;
}

void ServerResponse::setShared(std::shared_ptr<const std::string> body) {
  body_.clear();
  shared_ = std::move(body);
  stream_.reset();
  streamLength_ = 0;
}

void ServerResponse::setStream(std::unique_ptr<BodySource> src, std::uint64_t length) {
  body_.clear();
  shared_.reset();
  stream_ = std::move(src);
  streamLength_ = length;
}

std::uint64_t ServerResponse::bodyLength() const {
  if (stream_) return streamLength_;
  if (shared_) return shared_->size();
  return body_.size();
}

std::string_view ServerResponse::bodyView() const {
  if (shared_) return *shared_;
  return body_;
}

base::Result<std::size_t> BodySource::sendDirect(platform::FileSender&, std::size_t) {
  return base::fail("正文不能直接发送", ErrKind::Io);
}

namespace {

class FileSource final : public BodySource {
 public:
  FileSource(platform::ReadOnlyFile f, std::uint64_t offset, std::uint64_t left)
      : f_(std::move(f)), at_(offset), left_(left) {}
  base::Result<std::size_t> read(std::span<char> out) override {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
    if (want == 0) return 0;
    auto got = f_.readAt(at_, out.first(want));
    if (!got) return base::fail(got.error());
    if (*got == 0) return base::fail("文件读取失败", ErrKind::Io);
    at_ += *got;
    left_ -= *got;
    return *got;
  }
  bool direct() const override { return true; }
  base::Result<std::size_t> sendDirect(platform::FileSender& to, std::size_t max) override {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(max, left_));
    if (want == 0) return 0;
    auto sent = to.send(f_, at_, want);
    if (!sent) return base::fail(sent.error());
    at_ += *sent;
    left_ -= *sent;
    return *sent;
  }

 private:
  platform::ReadOnlyFile f_;
  std::uint64_t at_;
  std::uint64_t left_;
};

}  // namespace

base::Result<std::unique_ptr<BodySource>> fileBody(const std::filesystem::path& path, std::uint64_t offset,
                                                   std::uint64_t length) {
  auto f = platform::ReadOnlyFile::open(path);
  if (!f) return base::fail("文件打不开：" + f.error().message, ErrKind::Io, 0, f.error().sys);
  return std::unique_ptr<BodySource>(std::make_unique<FileSource>(std::move(*f), offset, length));
}

// ---------------------------------------------------------------------------
// Routing
// ---------------------------------------------------------------------------

Router& Router::exact(std::string path, Handler h, std::uint64_t maxBody) {
  return add({.path = std::move(path), .match = Route::Match::Exact, .handler = std::move(h), .maxBody = maxBody});
}

Router& Router::prefix(std::string path, Handler h, std::uint64_t maxBody) {
  return add({.path = std::move(path), .match = Route::Match::Prefix, .handler = std::move(h), .maxBody = maxBody});
}

Router& Router::add(Route r) {
  routes_.push_back(std::move(r));
  return *this;
}

Router& Router::fallback(Handler h) {
  fallback_ = std::move(h);
  return *this;
}

Router& Router::onFault(FaultHandler h) {
  fault_ = std::move(h);
  return *this;
}

const Route* Router::find(std::string_view path) const {
  for (const auto& r : routes_) {
    if (r.match == Route::Match::Exact ? path == r.path : path.starts_with(r.path)) return &r;
  }
  return nullptr;
}

void Router::dispatch(const ServerRequest& req, ServerResponse& resp) const {
  dispatch(find(req.path), req, resp);
}

void Router::dispatch(const Route* route, const ServerRequest& req, ServerResponse& resp) const {
  std::string what;
  try {
    if (route) {
      route->handler(req, resp);
    } else if (fallback_) {
      fallback_(req, resp);
    } else {
      resp.send(404, "text/plain; charset=utf-8", "not found\n");
    }
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "未知异常";
  }
  resp = ServerResponse{};
  if (fault_) {
    fault_(req, resp, what);
  } else {
    base::diagf("HTTP 请求出错已拦下（{} {}）：{}", base::escapeForLog(req.method, 32), base::escapeForLog(req.path),
                base::escapeForLog(what));
    resp.send(500, "text/plain; charset=utf-8", "internal error\n");
  }
}

// ---------------------------------------------------------------------------
// Wire helpers
// ---------------------------------------------------------------------------

namespace {

bool bodyAllowed(int status) {
  return !(status < 200 || status == 204 || status == 304);
}

// Header text written by handlers must never split into two lines.
void appendClean(std::string& out, std::string_view s) {
  if (s.find_first_of("\r\n") == std::string_view::npos) {
    out.append(s);
    return;
  }
  for (char c : s)
    if (c != '\r' && c != '\n') out.push_back(c);
}

void appendNumber(std::string& out, std::uint64_t n) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, r.ptr);
}

// The head of a reply, appended to `out`.
void appendHead(std::string& out, const ServerResponse& resp, bool keepAlive, bool http10) {
  auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(resp.status)));
  out += "HTTP/1.1 ";
  appendNumber(out, static_cast<std::uint64_t>(resp.status));
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& h : resp.headers) {
    if (base::iequalsAscii(h.name, "Content-Length") || base::iequalsAscii(h.name, "Connection") ||
        base::iequalsAscii(h.name, "Transfer-Encoding"))
      continue;
    appendClean(out, h.name);
    out += ": ";
    appendClean(out, h.value);
    out += "\r\n";
  }
  // A HEAD reply announces the length the GET would have.
  if (bodyAllowed(resp.status)) {
    out += "Content-Length: ";
    appendNumber(out, resp.bodyLength());
    out += "\r\n";
  }
  if (!keepAlive)
    out += "Connection: close\r\n";
  else if (http10)
    out += "Connection: keep-alive\r\n";
  out += "\r\n";
}

}  // namespace

base::Status splitTarget(std::string_view target, std::string& path, std::string& query) {
  std::string_view t = target;
  // Absolute form ("http://host/path"): keep the path.
  if (t.starts_with("http://") || t.starts_with("https://")) {
    auto start = t.find("//") + 2;
    auto slash = t.find('/', start);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  auto q = t.find('?');
  std::string_view rawPath = t.substr(0, q);
  std::string_view rawQuery = q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
  if (auto h = rawQuery.find('#'); h != std::string_view::npos) rawQuery = rawQuery.substr(0, h);
  if (auto h = rawPath.find('#'); h != std::string_view::npos) rawPath = rawPath.substr(0, h);
  query.assign(rawQuery);
  // A NUL has no business in a path that may end up naming a file.
  if (rawPath.find('%') == std::string_view::npos) {
    if (rawPath.find('\0') != std::string_view::npos) return base::fail("请求路径无效", ErrKind::Decode);
    path.assign(rawPath);
    return base::ok();
  }
  auto decoded = pathUnescape(rawPath);
  if (!decoded || decoded->find('\0') != std::string::npos) return base::fail("请求路径无效", ErrKind::Decode);
  path = std::move(*decoded);
  return base::ok();
}

std::string serializeHead(const ServerResponse& resp, bool keepAlive, bool http10) {
  std::string out;
  out.reserve(128);
  appendHead(out, resp, keepAlive, http10);
  return out;
}

// ---------------------------------------------------------------------------
// Request parsing
// ---------------------------------------------------------------------------

namespace {

// What the head says about the rest of the exchange.
struct HeadInfo {
  std::optional<std::uint64_t> contentLength;
  bool chunked = false;
  bool keepAlive = true;
  bool expectContinue = false;
};

enum class Parse { More, Done, Bad, TooLarge, Unsupported };

bool isTchar(unsigned char c) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != 0 && kExtra.find(static_cast<char>(c)) != std::string_view::npos);
}
bool isTargetChar(unsigned char c) {
  return (c > 0x20 && c != 0x7F);
}
bool isValueChar(unsigned char c) {
  return c == '\t' || (c >= 0x20 && c != 0x7F);
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls f(token) for each comma-separated token of a header value, trimmed.
template <class F>
void eachToken(std::string_view v, F f) {
  while (!v.empty()) {
    auto comma = v.find(',');
    std::string_view tok = trimOws(v.substr(0, comma));
    if (!tok.empty()) f(tok);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
}

// Checks what has arrived of a request line that is not complete yet, so
// that a peer speaking another protocol is turned away at once.
bool requestLinePrefixOk(std::string_view d) {
  std::size_t i = 0;
  while (i < d.size() && isTchar(static_cast<unsigned char>(d[i]))) ++i;
  if (i == d.size()) return true;
  if (i == 0 || d[i] != ' ') return false;
  std::size_t t = ++i;
  while (i < d.size() && isTargetChar(static_cast<unsigned char>(d[i]))) ++i;
  if (i == d.size()) return true;
  if (i == t || d[i] != ' ') return false;
  std::string_view version = d.substr(i + 1);
  static constexpr std::string_view kVersion = "HTTP/1.";
  auto n = std::min(version.size(), kVersion.size());
  return version.substr(0, n) == kVersion.substr(0, n);
}

// Parses a request head from the first bytes of `data`. `scanned` carries
// how far an earlier call looked for the blank line; `used` gets the length
// of the head when it is complete.
Parse parseHead(std::string_view data, std::size_t& scanned, std::uint32_t maxHeaderBytes, ServerRequest& req,
                HeadInfo& info, std::size_t& used) {
  auto end = data.find("\r\n\r\n", scanned);
  if (end == std::string_view::npos) {
    auto eol = data.find("\r\n");
    if (!requestLinePrefixOk(data.substr(0, eol))) return Parse::Bad;
    if (data.size() > maxHeaderBytes) return Parse::TooLarge;
    scanned = data.size() < 3 ? 0 : data.size() - 3;
    return Parse::More;
  }
  used = end + 4;
  if (used > maxHeaderBytes) return Parse::TooLarge;
  std::string_view head = data.substr(0, end + 2);  // every line ends in CRLF

  // Request line: method SP target SP version.
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  head.remove_prefix(eol + 2);
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return Parse::Bad;
  std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                   version = line.substr(sp2 + 1);
  if (method.empty() || target.empty()) return Parse::Bad;
  for (char c : method)
    if (!isTchar(static_cast<unsigned char>(c))) return Parse::Bad;
  for (char c : target)
    if (!isTargetChar(static_cast<unsigned char>(c))) return Parse::Bad;
  if (version.size() != 8 || !version.starts_with("HTTP/1.") || version[7] < '0' || version[7] > '9') return Parse::Bad;
  req.method.assign(method);
  req.target.assign(target);
  req.http10 = version[7] == '0';

  info = HeadInfo{};
  bool close = false, keepAliveToken = false, transfer = false, chunked = false, otherCoding = false;
  std::size_t count = 0;
  while (!head.empty()) {
    eol = head.find("\r\n");
    line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Parse::Bad;  // also a folded line
    std::string_view name = line.substr(0, colon);
    for (char c : name)
      if (!isTchar(static_cast<unsigned char>(c))) return Parse::Bad;
    std::string_view value = trimOws(line.substr(colon + 1));
    for (char c : value)
      if (!isValueChar(static_cast<unsigned char>(c))) return Parse::Bad;

    if (base::iequalsAscii(name, "Content-Length")) {
      if (value.empty() || value.size() > 19) return Parse::Bad;
      std::uint64_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return Parse::Bad;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (info.contentLength && *info.contentLength != n) return Parse::Bad;
      info.contentLength = n;
    } else if (base::iequalsAscii(name, "Transfer-Encoding")) {
      transfer = true;
      eachToken(value, [&](std::string_view tok) {
        if (chunked) otherCoding = true;  // nothing may follow "chunked"
        if (base::iequalsAscii(tok, "chunked"))
          chunked = true;
        else
          otherCoding = true;
      });
    } else if (base::iequalsAscii(name, "Connection")) {
      eachToken(value, [&](std::string_view tok) {
        if (base::iequalsAscii(tok, "close"))
          close = true;
        else if (base::iequalsAscii(tok, "keep-alive"))
          keepAliveToken = true;
      });
    } else if (base::iequalsAscii(name, "Expect")) {
      info.expectContinue = base::iequalsAscii(value, "100-continue");
    }

    if (count < req.headers.size()) {
      req.headers[count].name.assign(name);
      req.headers[count].value.assign(value);
    } else {
      req.headers.push_back({std::string(name), std::string(value)});
    }
    ++count;
  }
  req.headers.resize(count);

  // Both framings at once is how requests get smuggled past proxies.
  if (transfer && info.contentLength) return Parse::Bad;
  if (transfer) {
    if (!chunked) return Parse::Bad;
    if (otherCoding) return Parse::Unsupported;
    info.chunked = true;
  }
  info.keepAlive = req.http10 ? keepAliveToken && !close : !close;
  return Parse::Done;
}

// Decodes a chunked body as it arrives.
struct Chunks {
  enum class State { Size, Data, DataEnd, Trailer, Done } state = State::Size;
  std::uint64_t left = 0;
  std::size_t trailerBytes = 0;

  // Takes what it can from `data` into `body`; `used` gets the bytes taken.
  Parse feed(std::string_view data, std::string& body, std::uint64_t cap, std::uint32_t maxLine, std::size_t& used) {
    used = 0;
    while (state != State::Done) {
      std::string_view rest = data.substr(used);
      if (state == State::Data) {
        if (rest.empty()) return Parse::More;
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, rest.size()));
        body.append(rest.data(), n);
        used += n;
        left -= n;
        if (left == 0) state = State::DataEnd;
        continue;
      }
      if (state == State::DataEnd) {
        if (rest.size() < 2) return Parse::More;
        if (rest.substr(0, 2) != "\r\n") return Parse::Bad;
        used += 2;
        state = State::Size;
        continue;
      }
      auto eol = rest.find("\r\n");
      if (eol == std::string_view::npos) return rest.size() > maxLine ? Parse::Bad : Parse::More;
      std::string_view line = rest.substr(0, eol);
      used += eol + 2;
      if (state == State::Trailer) {
        trailerBytes += eol + 2;
        if (trailerBytes > maxLine) return Parse::TooLarge;
        if (line.empty()) state = State::Done;
        continue;
      }
      // chunk-size [; extensions]
      std::uint64_t size = 0;
      std::size_t digits = 0;
      for (; digits < line.size(); ++digits) {
        char c = line[digits];
        int v = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (v < 0) break;
        if (size >> 60) return Parse::Bad;
        size = size * 16 + static_cast<std::uint64_t>(v);
      }
      if (digits == 0) return Parse::Bad;
      std::string_view ext = trimOws(line.substr(digits));
      if (!ext.empty() && ext.front() != ';') return Parse::Bad;
      if (size == 0) {
        state = State::Trailer;
        continue;
      }
      if (size > cap || body.size() + size > cap) return Parse::TooLarge;
      left = size;
      state = State::Data;
    }
    return Parse::Done;
  }
};

std::string peerText(const asio::ip::address& a, bool& loopback) {
  asio::ip::address plain = a;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) plain = a.to_v6().to_v4();
  loopback = plain.is_loopback();
  return plain.to_string();
}

}  // namespace

base::Result<ServerRequest> parseRawRequest(std::string_view bytes, std::uint32_t maxHeaderBytes,
                                            std::uint64_t maxBody) {
  ServerRequest req;
  HeadInfo info;
  std::size_t scanned = 0, used = 0;
  switch (parseHead(bytes, scanned, maxHeaderBytes, req, info, used)) {
    case Parse::Done:
      break;
    case Parse::More:
      return base::fail("请求不完整", ErrKind::Decode);
    case Parse::TooLarge:
      return base::fail("请求头太大", ErrKind::Decode);
    default:
      return base::fail("请求格式错误", ErrKind::Decode);
  }
  if (auto s = splitTarget(req.target, req.path, req.query); !s) return base::fail(s.error());
  std::string_view rest = bytes.substr(used);
  if (info.chunked) {
    Chunks chunks;
    std::size_t taken = 0;
    auto r = chunks.feed(rest, req.body, maxBody, maxHeaderBytes, taken);
    if (r == Parse::More) return base::fail("请求不完整", ErrKind::Decode);
    if (r != Parse::Done) return base::fail("请求体无效或太大", ErrKind::Decode);
  } else if (info.contentLength) {
    if (*info.contentLength > maxBody) return base::fail("请求体太大", ErrKind::Decode);
    if (rest.size() < *info.contentLength) return base::fail("请求不完整", ErrKind::Decode);
    req.body.assign(rest.substr(0, static_cast<std::size_t>(*info.contentLength)));
  }
  return req;
}

// ---------------------------------------------------------------------------
// Connection deadlines
// ---------------------------------------------------------------------------

namespace {

using Exec = asio::io_context::executor_type;
template <class T = void>
using Task = asio::awaitable<T, Exec>;
constexpr asio::use_awaitable_t<Exec> kAwait;
using Socket = asio::basic_stream_socket<tcp, Exec>;
using Acceptor = asio::basic_socket_acceptor<tcp, Exec>;
using Clock = std::chrono::steady_clock;

class Deadlines;

// Something with a deadline on one context; touched on that context's thread only.
struct Watched {
  Clock::time_point deadline = Clock::time_point::max();
  Watched* prev = nullptr;
  Watched* next = nullptr;
  Deadlines* owner = nullptr;
  virtual void expire() = 0;

 protected:
  ~Watched();
};

// One timer per context for every connection on it. Moving a deadline is a
// store (and rarely a re-arm), not a timer operation per read or write.
class Deadlines : public asio::io_context::service {
 public:
  static inline asio::io_context::id id;
  explicit Deadlines(asio::io_context& io) : asio::io_context::service(io), timer_(io) {}

  void add(Watched& w) {
    w.owner = this;
    w.prev = nullptr;
    w.next = head_;
    if (head_) head_->prev = &w;
    head_ = &w;
  }
  void remove(Watched& w) {
    if (w.owner != this) return;
    if (w.prev)
      w.prev->next = w.next;
    else
      head_ = w.next;
    if (w.next) w.next->prev = w.prev;
    w.prev = w.next = nullptr;
    w.owner = nullptr;
  }
  void set(Watched& w, std::chrono::milliseconds d) {
    w.deadline = Clock::now() + d;
    if (w.deadline < armedFor_) arm(w.deadline);
  }

 private:
  void shutdown() override {
    while (head_) remove(*head_);
  }

  void arm(Clock::time_point t) {
    armedFor_ = t;
    timer_.expires_at(t);
    timer_.async_wait([this](const beast::error_code& ec) {
      if (!ec) sweep();
    });
  }
  void sweep() {
    armedFor_ = Clock::time_point::max();
    auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (Watched* w = head_; w;) {
      Watched* after = w->next;
      if (w->deadline <= now) {
        w->deadline = Clock::time_point::max();
        w->expire();
      } else {
        next = std::min(next, w->deadline);
      }
      w = after;
    }
    if (next != Clock::time_point::max()) arm(next);
  }

  asio::steady_timer timer_;
  Clock::time_point armedFor_ = Clock::time_point::max();
  Watched* head_ = nullptr;
};

Watched::~Watched() {
  if (owner) owner->remove(*this);
}

constexpr std::size_t kWriteSlice = 256 * 1024;
// Streamed bodies go out in pieces this large, two per reply (one sent, one read).
constexpr std::size_t kStreamChunk = 256 * 1024;
// A file body handed to the system goes in calls of at most this much (the
// socket's buffer takes less).
constexpr std::size_t kDirectSlice = 4 * 1024 * 1024;
// Threads that read streamed bodies; started with the first streamed reply.
constexpr std::size_t kReaderThreads = 4;
// Kept by a connection between requests: a cafe's PCs hold a thousand of them open.
constexpr std::size_t kInputKeep = 2048;
constexpr std::size_t kBodyKeep = 2048;
constexpr std::uint64_t kRefusedCap = 64 * 1024;

}  // namespace

// ---------------------------------------------------------------------------
// The server
// ---------------------------------------------------------------------------

namespace {

struct Conn final : Watched {
  Conn(Socket s, asio::io_context& lane, std::size_t laneIndex)
      : sock(std::move(s)), deadlines(asio::use_service<Deadlines>(lane)), lane(laneIndex), in(kInputKeep) {}

  void expire() override {
    // Cancelled first: Wine leaves a pending send waiting on a closed socket.
    beast::error_code ec;
    sock.cancel(ec);
    sock.close(ec);
  }

  // Bytes received and not yet parsed.
  std::string_view pending() const { return {in.data() + beg, end - beg}; }
  void consume(std::size_t n) {
    beg += n;
    if (beg == end) beg = end = 0;
  }
  // Room for the next read: moves what is pending to the front, grows when full.
  asio::mutable_buffer space() {
    if (beg > 0 && (end == in.size() || beg >= in.size() / 2)) {
      std::memmove(in.data(), in.data() + beg, end - beg);
      end -= beg;
      beg = 0;
    }
    if (end == in.size()) in.resize(in.size() * 2);
    return asio::buffer(in.data() + end, in.size() - end);
  }
  // Reads what the peer sends next into the buffer; commit() the count.
  auto readSome(beast::error_code& ec) { return sock.async_read_some(space(), asio::redirect_error(kAwait, ec)); }
  void commit(std::size_t n) { end += n; }
  void trim() {
    if (in.size() > kInputKeep && end - beg <= kInputKeep) {
      std::vector<char> small(kInputKeep);
      std::memcpy(small.data(), in.data() + beg, end - beg);
      end -= beg;
      beg = 0;
      in.swap(small);
    }
  }

  Socket sock;
  Deadlines& deadlines;
  std::size_t lane;
  std::vector<char> in;
  std::size_t beg = 0, end = 0;
  std::string out;  // reply head
};

bool isClosedError(const beast::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

// A streamed body on its way out: the source and two buffers, one being sent
// while the other is filled on a reading thread. Shared with the read in
// flight, so that a reply that ends early (the client left, the write
// stalled, the server stops) leaves the read to finish on its own; the
// source goes with the last owner.
// Streamed bodies not yet destroyed: stopping the server waits for them, so
// that no source outlives the server (and what its handlers refer to).
struct LiveBodies {
  std::mutex mu;
  std::condition_variable none;
  std::size_t count = 0;
};

struct Pump {
  Pump(Exec lane, std::unique_ptr<BodySource> s, std::size_t chunk, std::shared_ptr<LiveBodies> live)
      : src(std::move(s)), ready(lane), chunk(chunk), lane(lane), live(std::move(live)) {
    if (chunk > 0) buf[0] = std::make_unique_for_overwrite<char[]>(chunk);
    std::lock_guard lk(this->live->mu);
    ++this->live->count;
  }
  ~Pump() {
    src.reset();
    std::lock_guard lk(live->mu);
    if (--live->count == 0) live->none.notify_all();
  }
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  std::unique_ptr<BodySource> src;
  // Set when the file goes to the socket through the system, unbuffered.
  std::optional<platform::FileSender> sender;
  std::array<std::unique_ptr<char[]>, 2> buf;
  // Waited on by the reply, cancelled when a read completes: an event on the
  // connection's thread.
  asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Exec> ready;
  std::size_t chunk;
  Exec lane;
  std::shared_ptr<LiveBodies> live;
  // Touched on the connection's thread only.
  bool done = false;
  bool failed = false;
  std::size_t got = 0;
};

// Reads up to `want` bytes into buffer `i` on `pool`; the count (0 on an
// error) is handed to the connection's thread.
void startRead(asio::thread_pool& pool, const std::shared_ptr<Pump>& p, std::size_t i, std::size_t want) {
  if (!p->buf[i]) p->buf[i] = std::make_unique_for_overwrite<char[]>(p->chunk);
  p->done = false;
  asio::post(pool, [p, i, want] {
    std::size_t got = 0;
    try {
      auto r = p->src->read(std::span<char>(p->buf[i].get(), want));
      got = r ? std::min(*r, want) : 0;
    } catch (const std::exception& e) {
      base::diagf("HTTP 回复正文读取出错：{}", base::escapeForLog(e.what()));
    } catch (...) {
      base::diagf("HTTP 回复正文读取出错：未知异常");
    }
    asio::post(p->lane, [p, got] {
      p->got = got;
      p->done = true;
      p->ready.cancel();
    });
  });
}

// Hands up to `max` bytes of the body to the socket on `pool` (reading the
// file may wait for the disk); the count goes to the connection's thread.
void startSend(asio::thread_pool& pool, const std::shared_ptr<Pump>& p, std::size_t max) {
  p->done = false;
  asio::post(pool, [p, max] {
    std::size_t got = 0;
    bool failed = true;
    try {
      auto r = p->src->sendDirect(*p->sender, max);
      if (r) {
        got = std::min(*r, max);
        failed = false;
      }
    } catch (const std::exception& e) {
      base::diagf("HTTP 回复正文发送出错：{}", base::escapeForLog(e.what()));
    } catch (...) {
      base::diagf("HTTP 回复正文发送出错：未知异常");
    }
    asio::post(p->lane, [p, got, failed] {
      p->got = got;
      p->failed = failed;
      p->done = true;
      p->ready.cancel();
    });
  });
}

// The count of the read started last, once it is in.
Task<std::size_t> readDone(std::shared_ptr<Pump> p) {
  while (!p->done) {
    beast::error_code ec;
    p->ready.expires_at(Clock::time_point::max());
    co_await p->ready.async_wait(asio::redirect_error(kAwait, ec));
  }
  co_return p->got;
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, ServerOptions o, Router r)
      : io(io),
        opts(std::move(o)),
        router(std::move(r)),
        lanes(lanesOf(io)),
        acceptor(io.get_executor()),
        laneLoad(std::make_unique<std::atomic<std::size_t>[]>(lanes.size())) {}

  asio::io_context& io;
  ServerOptions opts;
  Router router;
  std::vector<asio::io_context*> lanes;
  Acceptor acceptor;
  std::unique_ptr<std::atomic<std::size_t>[]> laneLoad;  // connections per lane
  std::uint16_t port = 0;

  std::atomic<bool> stopped{false};
  mutable std::mutex mu;
  std::condition_variable idle;
  std::unordered_map<std::uint64_t, std::weak_ptr<Conn>> conns;
  std::uint64_t nextId = 0;
  bool accepting = false;
  // Reads streamed bodies off the network threads. Declared last: it goes
  // first, finishing the read in flight and dropping the queued ones before
  // anything else of the server goes.
  std::shared_ptr<LiveBodies> liveBodies = std::make_shared<LiveBodies>();
  std::once_flag readersOnce;
  std::unique_ptr<asio::thread_pool> readersPool;

  asio::thread_pool& readers() {
    std::call_once(readersOnce, [&] { readersPool = std::make_unique<asio::thread_pool>(kReaderThreads); });
    return *readersPool;
  }

  base::Status listen();
  std::size_t pickLane() const;
  Task<> acceptLoop();
  void admit(Socket& sock, std::size_t lane);
  Task<> session(std::uint64_t id, std::shared_ptr<Conn> c, std::string peer, std::uint16_t peerPort, bool loopback);
  Task<bool> reply(Conn& c, ServerResponse& resp, bool head, bool keepAlive, bool http10);
  Task<> refuse(Conn& c, int status, std::string_view body, bool http10);
  void ended(std::uint64_t id, std::size_t lane);
  void stop();
};

base::Status HttpServer::Impl::listen() {
  auto tryBind = [&](const tcp::endpoint& ep, bool dualStack) -> beast::error_code {
    beast::error_code ec;
    if (acceptor.is_open()) acceptor.close(ec);
    acceptor.open(ep.protocol(), ec);
    if (ec) return ec;
    if (auto p = platform::prepareListener(static_cast<std::uintptr_t>(acceptor.native_handle())); !p)
      return beast::error_code(p.error().sys, asio::error::get_system_category());
    if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) return ec;
    acceptor.bind(ep, ec);
    if (ec) return ec;
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
  };

  beast::error_code ec;
  if (opts.loopbackOnly) {
    ec = tryBind({asio::ip::address_v4::loopback(), opts.port}, false);
  } else if (opts.ipv4Only) {
    ec = tryBind({tcp::v4(), opts.port}, false);
  } else {
    ec = tryBind({tcp::v6(), opts.port}, true);
    // No IPv6 on this machine: IPv4 alone. A port in use stays an error.
    if (ec && ec != asio::error::address_in_use && ec != asio::error::access_denied)
      ec = tryBind({tcp::v4(), opts.port}, false);
  }
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    return base::fail(fmt::format("TCP 端口 {} 监听失败：{}", opts.port, ec.message()), ErrKind::Io, 0, ec.value());
  }
  port = acceptor.local_endpoint(ec).port();
  return base::ok();
}

// The lane with the fewest of this server's connections.
std::size_t HttpServer::Impl::pickLane() const {
  std::size_t best = 0;
  for (std::size_t i = 1; i < lanes.size(); ++i)
    if (laneLoad[i].load(std::memory_order_relaxed) < laneLoad[best].load(std::memory_order_relaxed)) best = i;
  return best;
}

Task<> HttpServer::Impl::acceptLoop() {
  auto self = shared_from_this();
  while (!stopped) {
    beast::error_code ec;
    std::size_t lane = pickLane();
    Socket sock = co_await acceptor.async_accept(*lanes[lane], asio::redirect_error(kAwait, ec));
    if (stopped) break;
    if (ec) {
      if (isClosedError(ec)) break;
      // Out of descriptors or a similar passing trouble: breathe, go on.
      asio::steady_timer t(io, std::chrono::milliseconds(100));
      co_await t.async_wait(asio::redirect_error(kAwait, ec));
      continue;
    }
    // A fault with one connection must never stop the accepting.
    try {
      admit(sock, lane);
    } catch (const std::exception& e) {
      base::diagf("{}：接受连接出错：{}", opts.name, base::escapeForLog(e.what()));
    } catch (...) {
      base::diagf("{}：接受连接出错：未知异常", opts.name);
    }
    if (sock.is_open()) sock.close(ec);
  }
  // Closed here too: a stop that came before the first accept must find the
  // port free once it has waited for this loop.
  beast::error_code ec;
  acceptor.close(ec);
  std::lock_guard lk(mu);
  accepting = false;
  idle.notify_all();
}

// Taken by reference: when admitting fails, the socket outlives the note about it,
// so the peer never sees the connection end before the fault is written down.
// The socket belongs to another lane but has no operation yet: setting it up
// from here is safe.
void HttpServer::Impl::admit(Socket& sock, std::size_t lane) {
  beast::error_code ec;
  platform::keepSocketPrivate(static_cast<std::uintptr_t>(sock.native_handle()));
  sock.set_option(tcp::no_delay(true), ec);
  auto remote = sock.remote_endpoint(ec);
  if (ec) return;  // already gone
  if (opts.onAccepted) opts.onAccepted();
  bool loopback = false;
  std::string peer = peerText(remote.address(), loopback);

  std::uint64_t id;
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lk(mu);
    if (conns.size() >= opts.maxConnections) {
      sock.close(ec);
      return;
    }
    conn = std::make_shared<Conn>(std::move(sock), *lanes[lane], lane);
    id = ++nextId;
    conns.emplace(id, conn);
  }
  laneLoad[lane].fetch_add(1, std::memory_order_relaxed);
  try {
    asio::co_spawn(lanes[lane]->get_executor(), session(id, conn, std::move(peer), remote.port(), loopback),
                   LogEscaped{"HTTP 会话"});
  } catch (...) {
    ended(id, lane);
    throw;
  }
}

void HttpServer::Impl::ended(std::uint64_t id, std::size_t lane) {
  laneLoad[lane].fetch_sub(1, std::memory_order_relaxed);
  std::lock_guard lk(mu);
  conns.erase(id);
  idle.notify_all();
}

Task<bool> HttpServer::Impl::reply(Conn& c, ServerResponse& resp, bool head, bool keepAlive, bool http10) {
  beast::error_code ec;
  c.out.clear();
  appendHead(c.out, resp, keepAlive, http10);
  bool withBody = !head && bodyAllowed(resp.status);
  std::string_view mem = resp.stream_ ? std::string_view() : resp.bodyView();
  if (!withBody) mem = {};

  // A streamed body's first piece is read while the head goes out.
  std::shared_ptr<Pump> pump;
  std::uint64_t left = 0;
  if (withBody && resp.stream_ && resp.streamLength_ > 0) {
    left = resp.streamLength_;
    std::optional<platform::FileSender> sender;
    if (resp.stream_->direct()) sender = platform::FileSender::to(static_cast<std::uintptr_t>(c.sock.native_handle()));
    auto chunk = sender ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(left, kStreamChunk));
    pump = std::make_shared<Pump>(c.sock.get_executor(), std::move(resp.stream_), chunk, liveBodies);
    if (sender)
      pump->sender = std::move(sender);
    else
      startRead(readers(), pump, 0, chunk);
  }

  // Head and a small body in one write; a reply that stalls for the limit ends.
  std::size_t first = std::min(mem.size(), kWriteSlice);
  c.deadlines.set(c, opts.writeStallTimeout);
  std::array<asio::const_buffer, 2> bufs{asio::buffer(c.out), asio::buffer(mem.data(), first)};
  co_await asio::async_write(c.sock, bufs, asio::redirect_error(kAwait, ec));
  if (ec) co_return false;
  for (std::size_t off = first; off < mem.size(); off += kWriteSlice) {
    std::size_t n = std::min(kWriteSlice, mem.size() - off);
    c.deadlines.set(c, opts.writeStallTimeout);
    co_await asio::async_write(c.sock, asio::buffer(mem.data() + off, n), asio::redirect_error(kAwait, ec));
    if (ec) co_return false;
  }
  if (!pump) co_return true;

  if (pump->sender) {
    // Straight from the file to the socket whenever it has room; the stall
    // limit counts from the last byte that went.
    c.deadlines.set(c, opts.writeStallTimeout);
    for (;;) {
      co_await c.sock.async_wait(tcp::socket::wait_write, asio::redirect_error(kAwait, ec));
      if (ec || stopped) co_return false;
      startSend(readers(), pump, static_cast<std::size_t>(std::min<std::uint64_t>(left, kDirectSlice)));
      std::size_t sent = co_await readDone(pump);
      if (pump->failed || stopped) co_return false;
      if (sent == 0) continue;
      left -= sent;
      if (left == 0) co_return true;
      c.deadlines.set(c, opts.writeStallTimeout);
    }
  }

  std::size_t cur = 0;
  std::size_t got = co_await readDone(pump);
  for (;;) {
    if (got == 0 || stopped) co_return false;  // the announced length cannot be kept
    left -= got;
    // The next piece is read while this one goes out.
    if (left > 0)
      startRead(readers(), pump, 1 - cur, static_cast<std::size_t>(std::min<std::uint64_t>(left, pump->chunk)));
    c.deadlines.set(c, opts.writeStallTimeout);
    co_await asio::async_write(c.sock, asio::buffer(pump->buf[cur].get(), got), asio::redirect_error(kAwait, ec));
    if (ec) co_return false;
    if (left == 0) co_return true;
    cur = 1 - cur;
    got = co_await readDone(pump);
  }
}

// Answers a request that will not be read and hangs up. The rest of what the
// client sends is drained for a moment first: closing with unread data would
// reset the connection and could destroy the answer before the client reads it.
Task<> HttpServer::Impl::refuse(Conn& c, int status, std::string_view body, bool http10) {
  ServerResponse r;
  r.send(status, "text/plain; charset=utf-8", std::string(body));
  if (!co_await reply(c, r, false, false, http10)) co_return;
  beast::error_code ec;
  c.sock.shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 16384> sink;
  std::size_t drained = 0;
  c.deadlines.set(c, std::chrono::seconds(1));
  while (!ec && drained < 1024 * 1024) {
    drained += co_await c.sock.async_read_some(asio::buffer(sink), asio::redirect_error(kAwait, ec));
  }
}

Task<> HttpServer::Impl::session(std::uint64_t id, std::shared_ptr<Conn> c, std::string peer, std::uint16_t peerPort,
                                 bool loopback) {
  auto self = shared_from_this();
  c->deadlines.add(*c);
  ServerRequest req;
  req.peer = std::move(peer);
  req.peerPort = peerPort;
  req.peerLoopback = loopback;
  HeadInfo info;
  // The first request's headers are timed from the connection.
  c->deadlines.set(*c, opts.headerTimeout);
  bool first = true;
  try {
    while (!stopped) {
      beast::error_code ec;
      if (c->pending().empty()) {
        if (!first) c->deadlines.set(*c, opts.idleTimeout);  // kept alive: wait for the next request
        c->commit(co_await c->readSome(ec));
        if (ec) break;
      }
      if (!first) c->deadlines.set(*c, opts.headerTimeout);  // counted from the request's first byte
      first = false;

      std::size_t scanned = 0, used = 0;
      Parse parsed;
      while ((parsed = parseHead(c->pending(), scanned, opts.maxHeaderBytes, req, info, used)) == Parse::More) {
        c->commit(co_await c->readSome(ec));
        if (ec) break;
      }
      if (parsed == Parse::More) break;  // the peer left mid-request
      if (parsed == Parse::TooLarge) {
        co_await refuse(*c, 431, "request header too large\n", false);
        break;
      }
      if (parsed != Parse::Done) {
        // Not HTTP as we speak it: say so once and hang up.
        if (parsed == Parse::Unsupported)
          co_await refuse(*c, 501, "transfer coding not supported\n", req.http10);
        else
          co_await refuse(*c, 400, "bad request\n", false);
        break;
      }
      c->consume(used);
      if (!splitTarget(req.target, req.path, req.query)) {
        co_await refuse(*c, 400, "bad request\n", req.http10);
        break;
      }

      const Route* route = router.find(req.path);
      std::uint64_t cap = route ? route->maxBody : kRefusedCap;
      req.body.clear();
      if (info.contentLength && *info.contentLength > cap) {
        co_await refuse(*c, 413, "request body too large\n", req.http10);
        break;
      }
      bool complete = info.chunked ? false : !info.contentLength || c->pending().size() >= *info.contentLength;
      if (!complete) {
        if (info.expectContinue) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          c->deadlines.set(*c, opts.writeStallTimeout);
          co_await asio::async_write(c->sock, asio::buffer(kContinue), asio::redirect_error(kAwait, ec));
          if (ec) break;
        }
        c->deadlines.set(*c, opts.bodyTimeout);
      }
      if (info.chunked) {
        Chunks chunks;
        Parse body;
        for (;;) {
          std::size_t taken = 0;
          body = chunks.feed(c->pending(), req.body, cap, opts.maxHeaderBytes, taken);
          c->consume(taken);
          if (body != Parse::More) break;
          c->commit(co_await c->readSome(ec));
          if (ec) break;
        }
        if (body == Parse::More) break;
        if (body != Parse::Done) {
          if (body == Parse::TooLarge)
            co_await refuse(*c, 413, "request body too large\n", req.http10);
          else
            co_await refuse(*c, 400, "bad request\n", req.http10);
          break;
        }
      } else if (info.contentLength) {
        auto want = static_cast<std::size_t>(*info.contentLength);
        std::size_t have = std::min(want, c->pending().size());
        req.body.assign(c->pending().data(), have);
        c->consume(have);
        if (have < want) {
          // The rest goes straight into the body.
          req.body.resize(want);
          co_await asio::async_read(c->sock, asio::buffer(req.body.data() + have, want - have),
                                    asio::redirect_error(kAwait, ec));
          if (ec) break;
        }
      }

      ServerResponse resp;
      router.dispatch(route, req, resp);
      bool keepAlive = info.keepAlive && !resp.close && !stopped;
      bool head = req.method == "HEAD";
      if (!resp.stream_ && resp.bodyLength() <= kWriteSlice) {
        // The usual small reply: head and body in one write, without a nested frame.
        c->out.clear();
        appendHead(c->out, resp, keepAlive, req.http10);
        std::string_view mem = head || !bodyAllowed(resp.status) ? std::string_view() : resp.bodyView();
        std::array<asio::const_buffer, 2> bufs{asio::buffer(c->out), asio::buffer(mem.data(), mem.size())};
        c->deadlines.set(*c, opts.writeStallTimeout);
        co_await asio::async_write(c->sock, bufs, asio::redirect_error(kAwait, ec));
        if (ec) break;
      } else if (!co_await reply(*c, resp, head, keepAlive, req.http10)) {
        break;
      }
      if (!keepAlive) break;
      // Idle connections keep little memory.
      if (req.body.capacity() > kBodyKeep) std::string().swap(req.body);
      c->trim();
    }
  } catch (const std::exception& e) {
    base::diagf("{}：连接出错：{}", opts.name, base::escapeForLog(e.what()));
  }
  c->deadlines.remove(*c);
  beast::error_code ignored;
  c->sock.shutdown(tcp::socket::shutdown_both, ignored);
  c->sock.close(ignored);
  ended(id, c->lane);
}

void HttpServer::Impl::stop() {
  if (stopped.exchange(true)) return;
  auto self = shared_from_this();
  asio::post(io, [self] {
    beast::error_code ec;
    self->acceptor.close(ec);
  });
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard lk(mu);
    for (auto& [id, w] : conns)
      if (auto c = w.lock()) live.push_back(std::move(c));
  }
  for (auto& c : live) {
    asio::post(c->sock.get_executor(), [c] {
      beast::error_code ec;
      c->sock.shutdown(tcp::socket::shutdown_both, ec);
      c->expire();
    });
  }
}

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<HttpServer>> HttpServer::start(asio::io_context& io, ServerOptions opts, Router router) {
  auto impl = std::make_shared<Impl>(io, std::move(opts), std::move(router));
  if (auto s = impl->listen(); !s) return base::fail(s.error());
  impl->accepting = true;
  asio::co_spawn(io.get_executor(), impl->acceptLoop(), LogEscaped{"HTTP 监听"});
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::~HttpServer() {
  stop();
}

std::uint16_t HttpServer::port() const {
  return impl_->port;
}

std::size_t HttpServer::connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

void HttpServer::stop() {
  impl_->stop();
  if (onLaneOf(impl_->io)) return;
  for (auto* lane : impl_->lanes)
    if (lane->stopped()) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  {
    std::unique_lock lk(impl_->mu);
    impl_->idle.wait_until(lk, deadline, [&] { return impl_->conns.empty() && !impl_->accepting; });
  }
  // A read still running when its reply ended holds the body until it is in.
  auto& live = *impl_->liveBodies;
  std::unique_lock lk(live.mu);
  live.none.wait_until(lk, deadline, [&] { return live.count == 0; });
}

}  // namespace net
