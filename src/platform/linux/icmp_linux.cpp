// ICMP echo on Linux: an unprivileged "ping" socket where the system allows
// it (net.ipv4.ping_group_range), else a raw socket where this process holds
// the privilege, else none. One socket per echo, connected to its target, so
// the kernel already drops most foreign traffic; what remains is matched by
// source, identifier, sequence number and payload.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/ip_icmp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>

#include "platform/icmp.h"
#include "platform/linux/icmp_packet.h"
#include "platform/sys.h"

namespace platform {

namespace {

using linux_detail::EchoVerdict;

// From <linux/icmp.h>, which cannot be included beside <net/if.h> (Asio's):
// a raw ICMP socket option whose set bits block message types.
constexpr int kIcmpFilter = 1;
struct IcmpFilter {
  std::uint32_t blocked;
};

int openSocket(IcmpKind kind) {
  int type = kind == IcmpKind::Datagram ? SOCK_DGRAM : SOCK_RAW;
  return ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
}

std::uint16_t randomU16() {
  std::array<std::uint8_t, 2> b{};
  randomBytes(b);
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

// Raw sockets choose their own identifier: one per process, random so that
// another program's echoes to the same host do not look like ours. The
// sequence number tells this process's echoes apart.
std::uint16_t rawIdent() {
  static const std::uint16_t id = randomU16();
  return id;
}
std::atomic<std::uint16_t> gSeq{randomU16()};

class LinuxIcmp final : public IcmpEcho {
 public:
  explicit LinuxIcmp(IcmpKind kind) : kind_(kind) {}
  IcmpKind kind() const override { return kind_; }

  asio::awaitable<bool> echo(std::uint32_t ipv4, std::string payload, std::chrono::milliseconds timeout) override {
    int fd = openSocket(kind_);
    if (fd < 0) co_return false;
    auto ex = co_await asio::this_coro::executor;
    auto sock = std::make_shared<asio::posix::stream_descriptor>(ex, fd);  // owns fd from here
    const bool raw = kind_ == IcmpKind::Raw;
    if (raw) {
      IcmpFilter keep{~((1u << ICMP_ECHOREPLY) | (1u << ICMP_DEST_UNREACH) | (1u << ICMP_TIME_EXCEEDED))};
      (void)::setsockopt(fd, SOL_RAW, kIcmpFilter, &keep, sizeof keep);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(ipv4);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) co_return false;

    linux_detail::EchoSent sent{.target = ipv4, .id = raw ? rawIdent() : std::uint16_t(0), .seq = gSeq.fetch_add(1),
                                .payload = payload};
    auto request = linux_detail::echoRequest(sent.id, sent.seq, payload);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) co_return false;
    if (!raw) {
      // A ping socket's identifier is its local "port", set by the kernel.
      sockaddr_in me{};
      socklen_t len = sizeof me;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) != 0) co_return false;
      sent.id = ntohs(me.sin_port);
    }

    auto deadline = std::chrono::steady_clock::now() + timeout;
    asio::steady_timer timer(ex, deadline);
    timer.async_wait([sock](const boost::system::error_code& ec) {
      if (ec) return;
      boost::system::error_code ignored;
      sock->cancel(ignored);
    });

    bool alive = false, decided = false;
    std::array<std::uint8_t, 576> buf{};
    while (!decided) {
      boost::system::error_code ec;
      co_await sock->async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;  // the time-out cancelled the wait
      while (!decided) {
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) {
          if (errno == EINTR) continue;
          // EAGAIN: drained. Anything else is an ICMP error reported on the
          // connected ping socket (unreachable and the like): not alive.
          if (errno != EAGAIN && errno != EWOULDBLOCK) decided = true;
          break;
        }
        auto verdict = linux_detail::classifyIcmp({buf.data(), static_cast<std::size_t>(n)}, raw,
                                                  ntohl(from.sin_addr.s_addr), sent);
        if (verdict != EchoVerdict::Other) {
          alive = verdict == EchoVerdict::Reply;
          decided = true;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
    }
    timer.cancel();
    co_return alive;
  }

 private:
  IcmpKind kind_;
};

}  // namespace

std::shared_ptr<IcmpEcho> openIcmp() {
  for (IcmpKind kind : {IcmpKind::Datagram, IcmpKind::Raw}) {
    int fd = openSocket(kind);
    if (fd >= 0) {
      ::close(fd);
      return std::make_shared<LinuxIcmp>(kind);
    }
  }
  return nullptr;
}

}  // namespace platform
