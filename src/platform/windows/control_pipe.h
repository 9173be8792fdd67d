// The per-user named pipe that drives the tray without an icon: one request
// line, one reply line, then the connection ends (the protocol of the Linux
// socket tray). Windows backend only.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "platform/windows/wide.h"

namespace platform::windows_detail {

// "\\.\pipe\<names().appDir>-<user's SID>-tray": one per user and program.
// Empty when the user's SID cannot be read.
std::wstring controlPipeName();

// Sends one request line, returns the reply line (without its line feed);
// nullopt when nobody answers within `limit`.
std::optional<std::string> controlRequest(std::string_view line, std::chrono::milliseconds limit);

// The current user's SID as text ("S-1-5-21-…"); empty when it cannot be read.
std::wstring currentUserSid();

// Longest request line the server reads; a longer one is dropped unanswered.
inline constexpr std::size_t kControlLineCap = 4096;

// Serves a pipe: each connection sends one request line and gets the reply
// text that `handle` returns. Requests are handled one at a time on the
// server's own thread. Only the current user may open the pipe, and the
// server must be its first instance: a name someone else holds is refused.
class PipeLineServer {
 public:
  using Handler = std::function<std::string(const std::string& line)>;
  PipeLineServer() = default;
  ~PipeLineServer();
  PipeLineServer(const PipeLineServer&) = delete;
  PipeLineServer& operator=(const PipeLineServer&) = delete;

  base::Status start(const std::wstring& name, Handler handle);
  void stop();

 private:
  void loop();
  void serveClient();

  Handler handle_;
  Handle pipe_;
  Handle stop_;  // manual-reset: set when the server ends
  Handle io_;    // manual-reset: the pending I/O finished
  std::thread thread_;
};

}  // namespace platform::windows_detail
