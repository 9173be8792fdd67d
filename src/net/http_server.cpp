#include "net/http_server.h"

#include "net/runtime.h"

#include "base/asio.h"  // first: Boost 1.74 needs <utility> before its awaitable header

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "net/runtime.h"
#include "net/url.h"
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

namespace {

class FileSource final : public BodySource {
 public:
  FileSource(std::ifstream f, std::uint64_t left) : f_(std::move(f)), left_(left) {}
  base::Result<std::size_t> read(std::span<char> out) override {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
    if (want == 0) return 0;
    f_.read(out.data(), static_cast<std::streamsize>(want));
    auto got = static_cast<std::size_t>(f_.gcount());
    if (got == 0) return base::fail("文件读取失败", ErrKind::Io);
    left_ -= got;
    return got;
  }

 private:
  std::ifstream f_;
  std::uint64_t left_;
};

}  // namespace

base::Result<std::unique_ptr<BodySource>> fileBody(const std::filesystem::path& path, std::uint64_t offset,
                                                 std::uint64_t length) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::fail("文件打不开", ErrKind::Io);
  if (offset > 0 && !f.seekg(static_cast<std::streamoff>(offset))) return base::fail("文件定位失败", ErrKind::Io);
  return std::unique_ptr<BodySource>(std::make_unique<FileSource>(std::move(f), length));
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

void Router::dispatch(const ServerRequest& req, ServerResponse& resp) const { dispatch(find(req.path), req, resp); }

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

bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// Header text written by handlers must never split into two lines.
void appendClean(std::string& out, std::string_view s) {
  for (char c : s)
    if (c != '\r' && c != '\n') out.push_back(c);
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
  query = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
  if (auto h = query.find('#'); h != std::string::npos) query.resize(h);
  if (auto h = rawPath.find('#'); h != std::string_view::npos) rawPath = rawPath.substr(0, h);
  auto decoded = pathUnescape(rawPath);
  // A NUL has no business in a path that may end up naming a file.
  if (!decoded || decoded->find('\0') != std::string::npos) return base::fail("请求路径无效", ErrKind::Decode);
  path = std::move(*decoded);
  return base::ok();
}

std::string serializeHead(const ServerResponse& resp, bool keepAlive, bool http10) {
  std::string out;
  out.reserve(128);
  auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(resp.status)));
  out += fmt::format("HTTP/1.1 {} ", resp.status);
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
  if (bodyAllowed(resp.status)) out += fmt::format("Content-Length: {}\r\n", resp.bodyLength());
  if (!keepAlive) out += "Connection: close\r\n";
  else if (http10) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  return out;
}

namespace {

using Parser = http::request_parser<http::string_body>;

std::string peerText(const asio::ip::address& a, bool& loopback) {
  asio::ip::address plain = a;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) plain = a.to_v6().to_v4();
  loopback = plain.is_loopback();
  return plain.to_string();
}

// The request as handlers see it. Fails on a target that does not decode.
base::Status fillRequest(Parser& parser, ServerRequest& out) {
  auto& msg = parser.get();
  out.method = std::string(msg.method_string());
  out.target = std::string(msg.target());
  out.http10 = msg.version() == 10;
  if (auto s = splitTarget(out.target, out.path, out.query); !s) return s;
  out.headers.clear();
  for (const auto& f : msg) out.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  return base::ok();
}

}  // namespace

base::Result<ServerRequest> parseRawRequest(std::string_view bytes, std::uint32_t maxHeaderBytes,
                                          std::uint64_t maxBody) {
  Parser parser;
  parser.header_limit(maxHeaderBytes);
  parser.body_limit(maxBody);
  parser.eager(true);
  beast::error_code ec;
  std::size_t used = 0;
  while (!parser.is_done() && used < bytes.size()) {
    std::size_t n = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    if (ec == http::error::need_more) break;
    if (ec) return base::fail(ec.message(), ErrKind::Decode);
    if (n == 0) break;
    used += n;
  }
  if (!parser.is_done()) {
    // End of input before any byte of a message: nothing to finish.
    if (!parser.got_some()) return base::fail("请求不完整", ErrKind::Decode);
    parser.put_eof(ec);
    if (ec || !parser.is_done()) return base::fail("请求不完整", ErrKind::Decode);
  }
  ServerRequest req;
  if (auto s = fillRequest(parser, req); !s) return base::fail(s.error());
  req.body = std::move(parser.get().body());
  return req;
}

// ---------------------------------------------------------------------------
// The server
// ---------------------------------------------------------------------------

namespace {

struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
};

constexpr std::size_t kWriteSlice = 256 * 1024;
constexpr std::size_t kStreamChunk = 64 * 1024;

bool isClosedError(const beast::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, ServerOptions o, Router r)
      : io(io), opts(std::move(o)), router(std::move(r)), acceptStrand(asio::make_strand(io)), acceptor(acceptStrand) {}

  asio::io_context& io;
  ServerOptions opts;
  Router router;
  asio::strand<asio::io_context::executor_type> acceptStrand;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;

  std::atomic<bool> stopped{false};
  mutable std::mutex mu;
  std::condition_variable idle;
  std::unordered_map<std::uint64_t, std::weak_ptr<Conn>> conns;
  std::uint64_t nextId = 0;
  bool accepting = false;

  base::Status listen();
  asio::awaitable<void> acceptLoop();
  void admit(tcp::socket&& sock);
  asio::awaitable<void> session(std::uint64_t id, std::shared_ptr<Conn> c, std::string peer, std::uint16_t peerPort,
                                bool loopback);
  asio::awaitable<bool> reply(Conn& c, const ServerResponse& resp, bool head, bool keepAlive, bool http10);
  asio::awaitable<void> refuse(Conn& c, int status, std::string_view body, bool http10);
  void ended(std::uint64_t id);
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

asio::awaitable<void> HttpServer::Impl::acceptLoop() {
  auto self = shared_from_this();
  while (!stopped) {
    beast::error_code ec;
    tcp::socket sock = co_await acceptor.async_accept(asio::make_strand(io), asio::redirect_error(asio::use_awaitable, ec));
    if (stopped) break;
    if (ec) {
      if (isClosedError(ec)) break;
      // Out of descriptors or a similar passing trouble: breathe, go on.
      asio::steady_timer t(acceptStrand, std::chrono::milliseconds(100));
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // A fault with one connection must never stop the accepting.
    try {
      admit(std::move(sock));
    } catch (const std::exception& e) {
      base::diagf("{}：接受连接出错：{}", opts.name, base::escapeForLog(e.what()));
    } catch (...) {
      base::diagf("{}：接受连接出错：未知异常", opts.name);
    }
    if (sock.is_open()) sock.close(ec);
  }
  std::lock_guard lk(mu);
  accepting = false;
  idle.notify_all();
}

// Taken by reference: when admitting fails, the socket outlives the note about it,
// so the peer never sees the connection end before the fault is written down.
void HttpServer::Impl::admit(tcp::socket&& sock) {
  beast::error_code ec;
  platform::keepSocketPrivate(static_cast<std::uintptr_t>(sock.native_handle()));
  sock.set_option(tcp::no_delay(true), ec);
  auto remote = sock.remote_endpoint(ec);
  if (ec) return;  // already gone
  if (opts.onAccepted) opts.onAccepted();
  bool loopback = false;
  std::string peer = peerText(remote.address(), loopback);

  auto conn = std::make_shared<Conn>(std::move(sock));
  std::uint64_t id;
  {
    std::lock_guard lk(mu);
    if (conns.size() >= opts.maxConnections) {
      conn->stream.socket().close(ec);
      return;
    }
    id = ++nextId;
    conns.emplace(id, conn);
  }
  try {
    asio::co_spawn(conn->stream.get_executor(), session(id, conn, std::move(peer), remote.port(), loopback),
                   LogEscaped{"HTTP 会话"});
  } catch (...) {
    ended(id);
    throw;
  }
}

void HttpServer::Impl::ended(std::uint64_t id) {
  std::lock_guard lk(mu);
  conns.erase(id);
  idle.notify_all();
}

asio::awaitable<bool> HttpServer::Impl::reply(Conn& c, const ServerResponse& resp, bool head, bool keepAlive,
                                              bool http10) {
  beast::error_code ec;
  std::string headText = serializeHead(resp, keepAlive, http10);
  bool withBody = !head && bodyAllowed(resp.status);
  std::string_view mem = resp.stream_ ? std::string_view() : resp.bodyView();
  if (!withBody) mem = {};

  // Head and a small body in one write.
  std::size_t first = std::min(mem.size(), kWriteSlice);
  c.stream.expires_after(opts.writeStallTimeout);
  std::array<asio::const_buffer, 2> bufs{asio::buffer(headText), asio::buffer(mem.data(), first)};
  co_await asio::async_write(c.stream, bufs, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  for (std::size_t off = first; off < mem.size(); off += kWriteSlice) {
    std::size_t n = std::min(kWriteSlice, mem.size() - off);
    c.stream.expires_after(opts.writeStallTimeout);
    co_await asio::async_write(c.stream, asio::buffer(mem.data() + off, n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
  }
  if (withBody && resp.stream_) {
    std::vector<char> chunk(kStreamChunk);
    BodySource* src = resp.stream_.get();
    std::uint64_t left = resp.streamLength_;
    while (left > 0) {
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      auto r = src->read(std::span<char>(chunk.data(), want));
      std::size_t got = r ? std::min(*r, want) : 0;
      if (got == 0 || stopped) co_return false;  // the announced length cannot be kept
      c.stream.expires_after(opts.writeStallTimeout);
      co_await asio::async_write(c.stream, asio::buffer(chunk.data(), got), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      left -= got;
    }
  }
  co_return true;
}

// Answers a request that will not be read and hangs up. The rest of what the
// client sends is drained for a moment first: closing with unread data would
// reset the connection and could destroy the answer before the client reads it.
asio::awaitable<void> HttpServer::Impl::refuse(Conn& c, int status, std::string_view body, bool http10) {
  ServerResponse r;
  r.send(status, "text/plain; charset=utf-8", std::string(body));
  if (!co_await reply(c, r, false, false, http10)) co_return;
  beast::error_code ec;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 16384> sink;
  std::size_t drained = 0;
  c.stream.expires_after(std::chrono::seconds(1));
  while (!ec && drained < 1024 * 1024) {
    drained += co_await c.stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> HttpServer::Impl::session(std::uint64_t id, std::shared_ptr<Conn> c, std::string peer,
                                                std::uint16_t peerPort, bool loopback) {
  auto self = shared_from_this();
  beast::flat_buffer buf;
  bool first = true;
  try {
    while (!stopped) {
      beast::error_code ec;
      if (!first && buf.size() == 0) {
        // Kept alive: wait for the next request's first bytes.
        c->stream.expires_after(opts.idleTimeout);
        std::size_t n = co_await c->stream.async_read_some(buf.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        buf.commit(n);
      }
      first = false;

      Parser parser;
      parser.header_limit(opts.maxHeaderBytes);
      c->stream.expires_after(opts.headerTimeout);
      co_await http::async_read_header(c->stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == http::error::header_limit) {
          co_await refuse(*c, 431, "request header too large\n", false);
        } else if (ec.category() == beast::error_code(http::error::end_of_stream).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
          // Not HTTP at all: say so once and hang up.
          co_await refuse(*c, 400, "bad request\n", false);
        }
        break;
      }

      ServerRequest req;
      if (!fillRequest(parser, req)) {
        co_await refuse(*c, 400, "bad request\n", req.http10);
        break;
      }
      req.peer = peer;
      req.peerPort = peerPort;
      req.peerLoopback = loopback;

      const Route* route = router.find(req.path);
      std::uint64_t cap = route ? route->maxBody : 64 * 1024;
      auto len = parser.content_length();
      if (len && *len > cap) {
        co_await refuse(*c, 413, "request body too large\n", req.http10);
        break;
      }
      parser.body_limit(cap);
      if (!parser.is_done()) {
        auto expect = parser.get()[http::field::expect];
        if (base::iequalsAscii(std::string_view(expect.data(), expect.size()), "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          c->stream.expires_after(opts.writeStallTimeout);
          co_await asio::async_write(c->stream, asio::buffer(kContinue), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
        }
        c->stream.expires_after(opts.bodyTimeout);
        co_await http::async_read(c->stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          if (ec == http::error::body_limit) co_await refuse(*c, 413, "request body too large\n", req.http10);
          break;
        }
      }
      req.body = std::move(parser.get().body());
      bool keepAlive = parser.get().keep_alive();

      ServerResponse resp;
      router.dispatch(route, req, resp);
      keepAlive = keepAlive && !resp.close && !stopped;
      bool sent = co_await reply(*c, resp, req.method == "HEAD", keepAlive, req.http10);
      if (!sent || !keepAlive) break;
    }
  } catch (const std::exception& e) {
    base::diagf("{}：连接出错：{}", opts.name, base::escapeForLog(e.what()));
  }
  beast::error_code ignored;
  c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  c->stream.close();
  ended(id);
}

void HttpServer::Impl::stop() {
  if (stopped.exchange(true)) return;
  auto self = shared_from_this();
  asio::post(acceptStrand, [self] {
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
    asio::post(c->stream.get_executor(), [c] {
      beast::error_code ec;
      c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      c->stream.close();
    });
  }
}

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<HttpServer>> HttpServer::start(asio::io_context& io, ServerOptions opts, Router router) {
  auto impl = std::make_shared<Impl>(io, std::move(opts), std::move(router));
  if (auto s = impl->listen(); !s) return base::fail(s.error());
  impl->accepting = true;
  asio::co_spawn(impl->acceptStrand, impl->acceptLoop(), LogEscaped{"HTTP 监听"});
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::~HttpServer() { stop(); }

std::uint16_t HttpServer::port() const { return impl_->port; }

std::size_t HttpServer::connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

void HttpServer::stop() {
  impl_->stop();
  if (impl_->io.get_executor().running_in_this_thread() || impl_->io.stopped()) return;
  std::unique_lock lk(impl_->mu);
  impl_->idle.wait_for(lk, std::chrono::seconds(5), [&] { return impl_->conns.empty() && !impl_->accepting; });
}

}  // namespace net
