// A blocking loopback TCP/UDP client for server tests: raw bytes in, raw
// bytes out, with a receive limit so that a broken server fails a test
// instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/asio.h"

namespace testwire {

namespace detail {

using boost::system::error_code;

// Runs one asynchronous receive on `io` (used by the calling thread only) for
// at most `limit`: the bytes received, or 0 with `ec` set at EOF, on error or
// (asio::error::timed_out) when the limit passed. Blocking sockets offer no
// portable receive limit: Asio waits again after SO_RCVTIMEO on Linux and the
// socket is left unusable after one on Windows.
template <class Socket, class Start>
std::size_t receiveWithin(asio::io_context& io, Socket& sock, std::chrono::milliseconds limit, Start start,
                          error_code& ec) {
  bool done = false;
  std::size_t got = 0;
  error_code result;
  start([&](const error_code& e, std::size_t n) {
    result = e;
    got = n;
    done = true;
  });
  io.restart();
  io.run_for(limit);
  if (!done) {
    // Take the receive back before its buffer and these locals go; the
    // socket stays usable.
    sock.cancel();
    io.restart();
    io.run();
    if (result == asio::error::operation_aborted) result = asio::error::timed_out;
  }
  ec = result;
  return result ? 0 : got;
}

inline asio::ip::address loopback() {
  return asio::ip::address_v4::loopback();
}

}  // namespace detail

class Conn {
 public:
  explicit Conn(std::uint16_t port, int recvTimeoutMs = 5000) : limit_(recvTimeoutMs) {
    detail::error_code ec;
    sock_.connect({detail::loopback(), port}, ec);
    connected_ = !ec;
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    detail::error_code ec;
    asio::write(sock_, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  // Everything until the peer closes (or the receive limit passes).
  std::string readAll() {
    std::string out;
    char buf[65536];
    detail::error_code ec;
    while (std::size_t n = recv(buf, sizeof buf, ec)) out.append(buf, n);
    return out;
  }

  // True when the peer closed the connection (EOF or reset) within the limit.
  bool closedByPeer() {
    char c;
    detail::error_code ec;
    std::size_t n = recv(&c, 1, ec);
    return n == 0 && ec && ec != asio::error::timed_out;
  }

  // One reply with a Content-Length body (or none); nullopt on EOF/timeout.
  std::optional<std::string> readReply(bool headOnly = false) {
    while (true) {
      auto end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = pending_.substr(0, end + 4);
        std::size_t len = 0;
        auto cl = head.find("Content-Length: ");
        if (cl != std::string::npos && !headOnly) len = std::stoul(head.substr(cl + 16));
        while (pending_.size() < head.size() + len)
          if (!fill()) return std::nullopt;
        std::string reply = pending_.substr(0, head.size() + len);
        pending_.erase(0, head.size() + len);
        return reply;
      }
      if (!fill()) return std::nullopt;
    }
  }

 private:
  std::size_t recv(char* buf, std::size_t size, detail::error_code& ec) {
    return detail::receiveWithin(
        io_, sock_, limit_, [&](auto handler) { sock_.async_read_some(asio::buffer(buf, size), handler); }, ec);
  }

  bool fill() {
    char buf[65536];
    detail::error_code ec;
    std::size_t n = recv(buf, sizeof buf, ec);
    pending_.append(buf, n);
    return n > 0;
  }

  std::chrono::milliseconds limit_;
  asio::io_context io_;
  asio::ip::tcp::socket sock_{io_};
  bool connected_ = false;
  std::string pending_;
};

// Sends one datagram to 127.0.0.1:port and waits up to `waitMs` for a reply.
inline std::optional<std::string> udpExchange(std::uint16_t port, std::string_view datagram, int waitMs = 300) {
  asio::io_context io;
  asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
  detail::error_code ec;
  sock.send_to(asio::buffer(datagram.data(), datagram.size()), {detail::loopback(), port}, 0, ec);
  if (ec) return std::nullopt;
  char buf[2048];
  std::size_t n = detail::receiveWithin(
      io, sock, std::chrono::milliseconds(waitMs),
      [&](auto handler) { sock.async_receive(asio::buffer(buf), handler); }, ec);
  if (ec) return std::nullopt;
  return std::string(buf, n);
}

}  // namespace testwire
