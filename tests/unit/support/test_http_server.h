// A small scripted HTTP/1.1 server on 127.0.0.1 for client tests: one thread,
// one connection at a time, each answered by the test's handler. Portable
// (Boost.Asio), so the same client tests run against every HTTP backend.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct SeenRequest {
  std::string requestLine;  // "GET /path HTTP/1.1"
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delayBeforeHead{0};
  // Send only this many body bytes, then hold the connection open for `stall`.
  std::optional<std::size_t> sendOnly;
  std::chrono::milliseconds stall{0};
  bool contentLength = true;
};

class TestHttpServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;
  explicit TestHttpServer(Handler h);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  std::vector<SeenRequest> seen() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace testsupport
