#include "support/test_http_server.h"

#include "base/asio.h"  // first: Boost 1.74 needs <utility> before its awaitable header

#include <atomic>
#include <mutex>
#include <thread>

#include "base/strings.h"

namespace testsupport {

namespace {

using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kReadLimit = 5s;  // a client that stops sending is dropped
constexpr auto kStopCheck = 20ms;

}  // namespace

// Everything lives on the server thread, which alone touches the io_context
// and its sockets; the destructor only raises `stop`.
struct TestHttpServer::Impl {
  explicit Impl(Handler h) : handler(std::move(h)) {}

  void loop();
  void serve(tcp::socket& s);
  // One receive, given up after `limit` or when the server stops; 0 when
  // nothing came.
  std::size_t receive(tcp::socket& s, char* buf, std::size_t n, std::chrono::milliseconds limit);
  // Waits `d`, or less when the server stops.
  void pause(std::chrono::milliseconds d) const;

  Handler handler;
  asio::io_context io;
  // No SO_REUSEADDR: on Windows it would let another socket share the port.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0), false};
  std::atomic<bool> stop{false};
  std::thread thread;
  mutable std::mutex mu;
  std::vector<SeenRequest> seen;
};

TestHttpServer::TestHttpServer(Handler h) : impl_(std::make_unique<Impl>(std::move(h))) {
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->thread = std::thread([this] { impl_->loop(); });
}

TestHttpServer::~TestHttpServer() {
  impl_->stop = true;
  impl_->thread.join();
}

std::string TestHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<SeenRequest> TestHttpServer::seen() const {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}

void TestHttpServer::Impl::loop() {
  while (!stop) {
    tcp::socket s(io);
    std::optional<error_code> accepted;
    acceptor.async_accept(s, [&](const error_code& ec) { accepted = ec; });
    io.restart();
    while (!accepted && !stop) io.run_for(kStopCheck);
    if (!accepted) {
      acceptor.cancel();
      io.restart();
      io.run();
      break;
    }
    if (*accepted) continue;
    serve(s);
  }
  acceptor.close();
}

std::size_t TestHttpServer::Impl::receive(tcp::socket& s, char* buf, std::size_t n, std::chrono::milliseconds limit) {
  std::optional<std::size_t> got;
  s.async_read_some(asio::buffer(buf, n), [&](const error_code& ec, std::size_t k) { got = ec ? 0 : k; });
  io.restart();
  auto until = std::chrono::steady_clock::now() + limit;
  while (!got && !stop && std::chrono::steady_clock::now() < until) io.run_for(kStopCheck);
  if (!got) {
    s.cancel();
    io.restart();
    io.run();
    return 0;
  }
  return *got;
}

void TestHttpServer::Impl::pause(std::chrono::milliseconds d) const {
  auto until = std::chrono::steady_clock::now() + d;
  while (!stop && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(kStopCheck, until - std::chrono::steady_clock::now()));
}

void TestHttpServer::Impl::serve(tcp::socket& s) {
  std::string buf;
  char tmp[8192];
  while (buf.find("\r\n\r\n") == std::string::npos) {
    std::size_t n = receive(s, tmp, sizeof tmp, kReadLimit);
    if (n == 0) return;
    buf.append(tmp, n);
  }
  auto headEnd = buf.find("\r\n\r\n");
  SeenRequest r;
  auto lines = base::split(buf.substr(0, headEnd), '\n');
  r.requestLine = base::trim(lines[0]);
  auto parts = base::split(r.requestLine, ' ');
  if (parts.size() >= 2) {
    r.method = parts[0];
    r.target = parts[1];
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto c = lines[i].find(':');
    if (c == std::string::npos) continue;
    r.headers[base::toLowerAscii(base::trim(lines[i].substr(0, c)))] = base::trim(lines[i].substr(c + 1));
  }
  r.body = buf.substr(headEnd + 4);
  std::size_t want = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
  while (r.body.size() < want) {
    std::size_t n = receive(s, tmp, sizeof tmp, kReadLimit);
    if (n == 0) break;
    r.body.append(tmp, n);
  }
  {
    std::lock_guard lk(mu);
    seen.push_back(r);
  }
  Reply rep = handler(r);
  pause(rep.delayBeforeHead);
  std::string head = "HTTP/1.1 " + std::to_string(rep.status) + " X\r\nConnection: close\r\n";
  for (auto& [k, v] : rep.headers) head += k + ": " + v + "\r\n";
  if (rep.contentLength) head += "Content-Length: " + std::to_string(rep.body.size()) + "\r\n";
  head += "\r\n";
  error_code ec;
  asio::write(s, asio::buffer(head), ec);
  if (ec) return;
  std::string_view body = rep.body;
  if (rep.sendOnly) body = body.substr(0, *rep.sendOnly);
  if (r.method != "HEAD") asio::write(s, asio::buffer(body.data(), body.size()), ec);
  pause(rep.stall);
}

}  // namespace testsupport
