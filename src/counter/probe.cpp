#include "counter/probe.h"

#include <atomic>
#include <exception>
#include <stdexcept>
#include <string>

#include "base/log.h"
#include "platform/icmp.h"
#include "platform/sockets.h"

namespace counter {

namespace {

using boost::system::error_code;

// Says once, and again whenever it changes, how this machine sends echoes.
void noteIcmpKind(const platform::IcmpEcho* icmp) {
  static std::atomic<int> last{-1};
  int now = icmp ? static_cast<int>(icmp->kind()) : 100;
  if (last.exchange(now) == now) return;
  if (!icmp)
    base::diag("ICMP 不可用（没有 ping 套接字权限，也不能打开原始套接字），扫描只用 TCP 探测");
  else if (icmp->kind() == platform::IcmpKind::Datagram)
    base::diag("ICMP 探测：使用 ping 套接字");
  else if (icmp->kind() == platform::IcmpKind::Raw)
    base::diag("ICMP 探测：使用原始套接字");
  else
    base::diag("ICMP 探测：使用系统回显服务");
}

class LiveProber final : public Prober {
 public:
  LiveProber() : icmp_(platform::openIcmp()) { noteIcmpKind(icmp_.get()); }

  bool icmpOn() const override { return icmp_ != nullptr; }

  asio::awaitable<bool> icmp(std::uint32_t ip) override {
    if (!icmp_) co_return false;
    co_return co_await icmp_->echo(ip, std::string(kEchoPayload), kEchoTimeout);
  }

  asio::awaitable<bool> tcp(std::uint32_t ip, std::span<const std::uint16_t> ports) override {
    for (std::uint16_t port : ports) {
      Conn c = co_await tcpConnect(ip, port, kConnectTimeout);
      if (c == Conn::Open || c == Conn::Refused) co_return true;
    }
    co_return false;
  }

 private:
  std::shared_ptr<platform::IcmpEcho> icmp_;
};

}  // namespace

const char* viaName(Via v) { return v == Via::Icmp ? "icmp" : "tcp"; }

std::unique_ptr<Prober> openProber() { return std::make_unique<LiveProber>(); }

asio::awaitable<std::optional<Via>> probeHost(Prober& prober, std::uint32_t ip, std::span<const std::uint16_t> ports) {
  if (prober.icmpOn()) {
    bool echoed = co_await prober.icmp(ip);
    if (echoed) co_return Via::Icmp;
  }
  if (!ports.empty()) {
    bool connected = co_await prober.tcp(ip, ports);
    if (connected) co_return Via::Tcp;
  }
  co_return std::nullopt;
}

asio::awaitable<Conn> tcpConnect(std::uint32_t ip, std::uint16_t port, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto sock = std::make_shared<asio::ip::tcp::socket>(ex);
  error_code ec;
  sock->open(asio::ip::tcp::v4(), ec);
  if (ec) co_return Conn::Failed;
  platform::prepareProbe(static_cast<std::uintptr_t>(sock->native_handle()));
  auto expired = std::make_shared<bool>(false);
  asio::steady_timer timer(ex, limit);
  timer.async_wait([sock, expired](const error_code& ec) {
    if (ec) return;
    *expired = true;
    error_code ignored;
    sock->cancel(ignored);
  });
  co_await sock->async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4(ip), port),
                               asio::redirect_error(asio::use_awaitable, ec));
  timer.cancel();
  error_code ignored;
  sock->close(ignored);
  if (!ec) co_return Conn::Open;
  if (ec == asio::error::connection_refused) co_return Conn::Refused;
  if (*expired || ec == asio::error::operation_aborted) co_return Conn::TimedOut;
  co_return Conn::Failed;
}

}  // namespace counter
