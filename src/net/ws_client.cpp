#include "net/ws_client.h"

#include "base/asio.h"  // first: Boost 1.74 needs <utility> before its awaitable header

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "net/url.h"

namespace net {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using base::ErrKind;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// The connection under the WebSocket. When a connection fails or is closed,
// the library's own ending waits for the peer to close its side too; a peer
// that never does would hold every caller until the deadline and hide why
// the connection failed. Ours ends the connection at once.
class Socket : public tcp::socket {
 public:
  using tcp::socket::socket;
};

void teardown(beast::role_type, Socket& s, error_code& ec) {
  error_code ignored;
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.close(ec);
}

template <class Handler>
void async_teardown(beast::role_type role, Socket& s, Handler&& handler) {
  error_code ec;
  teardown(role, s, ec);
  asio::post(s.get_executor(), [h = std::forward<Handler>(handler), ec]() mutable { h(ec); });
}

}  // namespace

struct WsClient::Impl {
  asio::io_context ioc;
  websocket::stream<Socket> ws{ioc};
  asio::steady_timer timer{ioc};
  std::chrono::steady_clock::time_point deadline;
  bool timedOut = false;
  std::atomic<bool> stopped{false};
  std::optional<std::stop_callback<std::function<void()>>> onStop;

  // Runs one asynchronous operation until it ends, the deadline passes or
  // the caller stops; then the connection is closed.
  template <class Start>
  error_code run(Start&& start) {
    if (stopped || timedOut) return asio::error::operation_aborted;
    error_code result = asio::error::would_block;
    timer.expires_at(deadline);
    timer.async_wait([this](error_code ec) {
      if (ec) return;
      timedOut = true;
      error_code ignored;
      beast::get_lowest_layer(ws).close(ignored);
    });
    start([&](error_code ec, auto&&...) {
      result = ec;
      timer.cancel();
    });
    ioc.restart();
    ioc.run();
    return result;
  }

  base::Error fault(const error_code& ec, std::string_view what) const {
    if (timedOut) return base::Error(fmt::format("{}：超时", what), ErrKind::Timeout);
    if (stopped) return base::Error("已取消", ErrKind::Cancelled);
    // A length with its top bit set is no length a frame can have.
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow ||
        ec == websocket::error::bad_size)
      return base::Error("消息太大", ErrKind::TooLarge);
    if (ec == websocket::error::closed) return base::Error("连接被关闭", ErrKind::Transport);
    if (ec == asio::error::connection_refused) return base::Error(fmt::format("{}：{}", what, ec.message()), ErrKind::Refused);
    return base::Error(fmt::format("{}：{}", what, ec.message()), ErrKind::Transport);
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsClient::~WsClient() { close(); }

base::Result<std::unique_ptr<WsClient>> WsClient::dial(std::string_view url, const WsOptions& o) {
  auto parts = parseUrl(url);
  if (!parts || parts->host.empty()) return base::fail(fmt::format("地址无效：{}", url), ErrKind::Decode);
  auto impl = std::make_unique<Impl>();
  Impl& c = *impl;
  c.deadline = std::chrono::steady_clock::now() + o.timeout;
  c.ws.read_message_max(static_cast<std::size_t>(o.maxMessage));
  c.ws.secure_prng(true);
  c.ws.auto_fragment(false);
  // Exactly the handshake's own lines: no agent name of the library's.
  c.ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  if (o.stop.stop_possible()) {
    Impl* p = &c;
    c.onStop.emplace(o.stop, [p] {
      p->stopped = true;
      asio::post(p->ioc, [p] {
        error_code ignored;
        beast::get_lowest_layer(p->ws).close(ignored);
      });
    });
  }

  const std::string port = std::to_string(parts->port > 0 ? parts->port : 80);
  // The Host line names the host as the address gave it.
  std::string host = parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
  if (parts->port > 0) host += ":" + port;
  std::string target = parts->path.empty() ? "/" : parts->path;
  if (!parts->query.empty()) target += "?" + parts->query;

  error_code ec;
  auto literal = asio::ip::make_address(parts->host, ec);
  if (!ec) {
    // An address as such: no resolver (and no thread of its own) needed.
    tcp::endpoint at(literal, static_cast<unsigned short>(parts->port > 0 ? parts->port : 80));
    ec = c.run([&](auto handler) { beast::get_lowest_layer(c.ws).async_connect(at, handler); });
  } else {
    tcp::resolver resolver(c.ioc);
    tcp::resolver::results_type endpoints;
    ec = c.run([&](auto handler) {
      resolver.async_resolve(parts->host, port, [&, handler](error_code e, tcp::resolver::results_type r) mutable {
        endpoints = std::move(r);
        handler(e);
      });
    });
    if (ec) return std::unexpected(c.fault(ec, "无法解析地址"));
    ec = c.run([&](auto handler) { asio::async_connect(beast::get_lowest_layer(c.ws), endpoints, handler); });
  }
  if (ec) return std::unexpected(c.fault(ec, "连接失败"));

  websocket::response_type res;
  ec = c.run([&](auto handler) { c.ws.async_handshake(res, host, target, handler); });
  if (ec) {
    // The handshake's own errors come after a reply was read; anything else
    // (the connection ended, a reply that is not HTTP) had no status to show.
    bool answered = ec.category() == websocket::make_error_code(websocket::error::upgrade_declined).category();
    if (c.timedOut || c.stopped || !answered) return std::unexpected(c.fault(ec, "WebSocket 握手失败"));
    return base::fail(fmt::format("WebSocket 握手失败（HTTP {}）", res.result_int()), ErrKind::Status,
                      static_cast<int>(res.result_int()));
  }
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

base::Status WsClient::sendText(std::string_view payload) {
  Impl& c = *impl_;
  c.ws.text(true);
  error_code ec = c.run([&](auto handler) { c.ws.async_write(asio::buffer(payload.data(), payload.size()), handler); });
  if (ec) return std::unexpected(c.fault(ec, "发送失败"));
  return {};
}

base::Result<std::string> WsClient::readMessage() {
  Impl& c = *impl_;
  beast::flat_buffer buf;
  error_code ec = c.run([&](auto handler) { c.ws.async_read(buf, handler); });
  if (ec) return std::unexpected(c.fault(ec, "读取失败"));
  return beast::buffers_to_string(buf.data());
}

void WsClient::close() {
  if (!impl_) return;
  impl_->onStop.reset();
  error_code ignored;
  beast::get_lowest_layer(impl_->ws).close(ignored);
}

}  // namespace net
