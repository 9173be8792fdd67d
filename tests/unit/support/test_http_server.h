// A small scripted HTTP/1.1 server on 127.0.0.1 for client tests: one thread,
// one connection at a time, each answered by the test's handler.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  std::vector<SeenRequest> seen() const;

 private:
  void loop();
  void serve(int fd);

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

}  // namespace testsupport
