#include "support/test_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/strings.h"

namespace testsupport {

TestHttpServer::TestHttpServer(Handler h) : handler_(std::move(h)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listenFd_, 16);
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { loop(); });
}

TestHttpServer::~TestHttpServer() {
  stop_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  thread_.join();
  ::close(listenFd_);
}

std::string TestHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<SeenRequest> TestHttpServer::seen() const {
  std::lock_guard lk(mu_);
  return seen_;
}

void TestHttpServer::loop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve(fd);
    ::close(fd);
  }
}

namespace {
bool sendAll(int fd, std::string_view d) {
  while (!d.empty()) {
    ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    d.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}
}  // namespace

void TestHttpServer::serve(int fd) {
  std::string buf;
  char tmp[8192];
  while (buf.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return;
    buf.append(tmp, static_cast<std::size_t>(n));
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
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) break;
    r.body.append(tmp, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lk(mu_);
    seen_.push_back(r);
  }
  Reply rep = handler_(r);
  if (rep.delayBeforeHead.count()) std::this_thread::sleep_for(rep.delayBeforeHead);
  std::string head = "HTTP/1.1 " + std::to_string(rep.status) + " X\r\nConnection: close\r\n";
  for (auto& [k, v] : rep.headers) head += k + ": " + v + "\r\n";
  if (rep.contentLength) head += "Content-Length: " + std::to_string(rep.body.size()) + "\r\n";
  head += "\r\n";
  if (!sendAll(fd, head)) return;
  std::string_view body = rep.body;
  if (rep.sendOnly) body = body.substr(0, *rep.sendOnly);
  if (r.method != "HEAD") sendAll(fd, body);
  if (rep.stall.count()) {
    auto until = std::chrono::steady_clock::now() + rep.stall;
    while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testsupport
