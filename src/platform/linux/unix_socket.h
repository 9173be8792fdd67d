// Local stream sockets for the per-user control channels (window activation,
// headless tray). Linux backend only.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace platform::linux_detail {

// The folder for this program's sockets inside the private runtime folder;
// empty when there is none.
std::filesystem::path socketDir();

// Connects to a socket file; -1 on failure, errno kept.
int connectUnix(const std::filesystem::path& path);

// Reads one line (without its line feed) of at most `cap` bytes within `limit`.
std::optional<std::string> readLine(int fd, std::size_t cap, std::chrono::milliseconds limit);
bool writeAllFd(int fd, std::string_view data);

// Serves a socket file: each connection sends one request line and gets the
// reply text that `handle` returns. Requests are handled one at a time on the
// server's own thread. The socket file is removed when the server ends.
class LineServer {
 public:
  using Handler = std::function<std::string(const std::string& line)>;
  LineServer() = default;
  ~LineServer();
  bool start(const std::filesystem::path& path, Handler handle);
  void stop();
  const std::filesystem::path& path() const { return path_; }

 private:
  void loop();
  std::filesystem::path path_;
  Handler handle_;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace platform::linux_detail
