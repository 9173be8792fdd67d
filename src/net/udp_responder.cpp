#include "net/udp_responder.h"

#include <boost/asio/redirect_error.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "net/runtime.h"
#include "platform/sockets.h"

namespace net {

using udp = asio::ip::udp;

struct UdpResponder::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, UdpOptions o, DatagramHandler h)
      : io(io), opts(std::move(o)), handler(std::move(h)), strand(asio::make_strand(io)), sock(strand) {}

  asio::io_context& io;
  UdpOptions opts;
  DatagramHandler handler;
  asio::strand<asio::io_context::executor_type> strand;
  udp::socket sock;
  std::uint16_t port = 0;
  std::atomic<bool> stopped{false};
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;

  asio::awaitable<void> loop();
};

asio::awaitable<void> UdpResponder::Impl::loop() {
  auto self = shared_from_this();
  std::vector<char> buf(opts.maxDatagram);
  UdpErrorNotes notes;
  while (!stopped) {
    boost::system::error_code ec;
    udp::endpoint from;
    std::size_t n =
        co_await sock.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    if (stopped) break;
    if (ec) {
      // Windows reports an ICMP "port unreachable" for an earlier reply as an
      // error on the next read: not a reason to stop answering. A lasting
      // error is said now and then, never once per retry.
      if (auto line = notes.note(ec.message(), base::SteadyClock::now()))
        base::diagf("{}：接收出错：{}", opts.name, *line);
      asio::steady_timer t(strand, std::chrono::milliseconds(50));
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    std::optional<std::string> reply;
    try {
      reply = handler(std::string_view(buf.data(), n), from.address().to_string());
    } catch (const std::exception& e) {
      base::diagf("{}：处理数据报出错：{}", opts.name, base::escapeForLog(e.what()));
    }
    if (reply) co_await sock.async_send_to(asio::buffer(*reply), from, asio::redirect_error(asio::use_awaitable, ec));
  }
  // Closed here too: a stop that came before the first receive must find the
  // port free once it has waited for this loop.
  boost::system::error_code ignored;
  sock.close(ignored);
  std::lock_guard lk(mu);
  running = false;
  cv.notify_all();
}

std::optional<std::string> UdpErrorNotes::note(std::string_view what, base::SteadyTime now) {
  ++count_;
  if (count_ > 1 && now - last_ < kEvery) return std::nullopt;
  std::string line = std::string(what);
  if (count_ > 1) line += fmt::format("（共 {} 次）", count_);
  last_ = now;
  return line;
}

UdpResponder::UdpResponder(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<UdpResponder>> UdpResponder::start(asio::io_context& io, UdpOptions opts,
                                                                DatagramHandler h) {
  auto impl = std::make_shared<Impl>(io, std::move(opts), std::move(h));
  boost::system::error_code ec;
  udp::endpoint ep(impl->opts.loopbackOnly ? asio::ip::address(asio::ip::address_v4::loopback())
                                           : asio::ip::address(asio::ip::address_v4::any()),
                   impl->opts.port);
  impl->sock.open(udp::v4(), ec);
  if (!ec) {
    platform::keepSocketPrivate(static_cast<std::uintptr_t>(impl->sock.native_handle()));
    impl->sock.bind(ep, ec);
  }
  if (ec)
    return base::fail(fmt::format("UDP 端口 {} 打开失败：{}", impl->opts.port, ec.message()), base::ErrKind::Io, 0,
                      ec.value());
  impl->port = impl->sock.local_endpoint(ec).port();
  impl->running = true;
  asio::co_spawn(impl->strand, impl->loop(), LogEscaped{"UDP 应答"});
  return std::unique_ptr<UdpResponder>(new UdpResponder(std::move(impl)));
}

UdpResponder::~UdpResponder() {
  stop();
}

std::uint16_t UdpResponder::port() const {
  return impl_->port;
}

void UdpResponder::stop() {
  if (!impl_->stopped.exchange(true)) {
    asio::post(impl_->strand, [self = impl_] {
      boost::system::error_code ec;
      self->sock.close(ec);
    });
  }
  if (impl_->io.get_executor().running_in_this_thread() || impl_->io.stopped()) return;
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait_for(lk, std::chrono::seconds(5), [&] { return !impl_->running; });
}

}  // namespace net
