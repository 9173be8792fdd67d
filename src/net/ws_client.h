// A small WebSocket client (RFC 6455, client side, no extensions) for local
// services that speak JSON over text messages. One object is one connection
// used by one thread; every operation is bounded by the deadline set at dial
// time, so a peer that goes quiet can never hold the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"

namespace net {

struct WsOptions {
  // The whole exchange, handshake included, ends by dial time + this.
  std::chrono::milliseconds timeout{20000};
  // A message longer than this (announced or collected) fails "消息太大"
  // before its payload is read.
  std::uint64_t maxMessage = 8ull << 20;
  std::stop_token stop;  // ends a waiting operation (kind Cancelled)
};

class WsClient {
 public:
  // "ws://host[:port]/path?query" (any scheme is dialled as plain TCP; port
  // 80 when none is named). A handshake answered with anything but 101 and
  // the right accept value fails "WebSocket 握手失败（HTTP <status>）".
  static base::Result<std::unique_ptr<WsClient>> dial(std::string_view url, const WsOptions& o);
  ~WsClient();

  base::Status sendText(std::string_view payload);
  // The next whole data message (text or binary; fragments joined). Pings
  // are answered; a close ends with "连接被关闭"; the deadline with kind
  // Timeout.
  base::Result<std::string> readMessage();
  // Closes the connection without a closing handshake.
  void close();

  struct Impl;

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
