// A client of the DevTools protocol over the browser's pipe pair: messages are
// JSON objects, each followed by one NUL byte, in both directions. Commands
// carry our ids; replies name them; events carry a method and, for a page we
// attached to, its session id.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.h"
#include "base/result.h"
#include "platform/browser.h"

namespace platform {

// Longest message taken from the browser. A screenshot of a large window is a
// few MiB of Base64; anything longer is dropped whole.
inline constexpr std::size_t kCdpMaxMessage = 32u << 20;

struct CdpEvent {
  std::string method;
  base::json params;      // an object (empty when the message had none)
  std::string sessionId;  // empty for the browser's own events
};

// The outcome of a command: its result object, or the error.
using CdpReply = base::Result<base::json>;

class CdpConnection {
 public:
  struct Handlers {
    // Every event, on the reading thread.
    std::function<void(CdpEvent)> onEvent;
    // Once, on the reading thread, when the browser's end closes or fails
    // (at the latest when the connection is destroyed).
    std::function<void()> onClosed;
  };

  // Starts reading at once.
  CdpConnection(std::unique_ptr<PipeEnd> toBrowser, std::unique_ptr<PipeEnd> fromBrowser, Handlers handlers);
  // Stops reading and waits for the reading thread; commands still waiting
  // fail.
  ~CdpConnection();
  CdpConnection(const CdpConnection&) = delete;
  CdpConnection& operator=(const CdpConnection&) = delete;

  // Sends a command and waits for its reply at most `limit`. Never from the
  // handlers above: replies arrive on that same thread.
  CdpReply call(std::string_view method, base::json params = base::json::object(), std::string_view sessionId = {},
                std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Sends a command; `done` (may be empty) runs on the reading thread with
  // the reply, or with an error when the connection ends first.
  void send(std::string_view method, base::json params = base::json::object(), std::string_view sessionId = {},
            std::function<void(CdpReply)> done = {});

  // Closes our sending end: a browser that is still there ends itself.
  void closeSending();
  bool closed() const { return closed_; }

 private:
  void readLoop();
  void handleMessage(std::string_view text);
  void failPending(const std::string& why);
  void failOne(std::int64_t id, const std::string& why, base::ErrKind kind);

  std::unique_ptr<PipeEnd> out_;
  std::unique_ptr<PipeEnd> in_;
  Handlers handlers_;

  std::mutex writeMu_;
  std::mutex mu_;
  std::int64_t nextId_ = 0;
  std::map<std::int64_t, std::function<void(CdpReply)>> pending_;
  std::atomic<bool> closed_{false};
  int oddLogged_ = 0;
  std::thread reader_;
};

}  // namespace platform
