// The LAN HTTP server: HTTP/1.1 run as coroutines on the Asio runtime (no
// thread per connection). Every LAN service of the agent uses it: routes by
// exact path or path prefix, any method, a body cap per route, keep-alive,
// streamed replies, and clean shutdown.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/asio.h"
#include "platform/file_read.h"
#include "platform/http_client.h"

namespace net {

using platform::Header;

struct ServerRequest {
  std::string method;  // as sent ("GET", "POST", ...)
  std::string target;  // the request target as sent
  std::string path;    // percent-decoded path of the target
  std::string query;   // raw query after "?", without it
  std::vector<Header> headers;
  std::string body;
  std::string peer;     // remote address as text (an IPv4-mapped address as plain IPv4)
  std::uint16_t peerPort = 0;
  bool peerLoopback = false;
  bool http10 = false;  // an HTTP/1.0 request

  // First header with this name (case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
};

// A reply body produced piece by piece (a file, a large blob), 256 KiB at a
// time as the client takes it; the next piece is read while the last one is
// sent. read() runs on one of the server's file-reading threads, never on a
// network thread, one call at a time: it must not wait on anything but a
// local disk. The source is destroyed when the reply ends, finished or not
// (a transfer slot can be released there), on whichever thread let go of it
// last; a read still running then is waited for, never cut short.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Fills up to out.size() bytes; 0 or an error before the announced length
  // was sent ends the connection.
  virtual base::Result<std::size_t> read(std::span<char> out) = 0;

  // True when the body is one span of one file, which the server may then
  // hand to the system with sendDirect() instead of read() where it can.
  virtual bool direct() const { return false; }
  // Sends up to `max` bytes of what is left through `to` (0: the socket
  // takes nothing now). Runs where read() runs, never beside it.
  virtual base::Result<std::size_t> sendDirect(platform::FileSender& to, std::size_t max);
};

// `length` bytes of the file at `path` from `offset` (Range replies).
base::Result<std::unique_ptr<BodySource>> fileBody(const std::filesystem::path& path, std::uint64_t offset,
                                                 std::uint64_t length);

class ServerResponse {
 public:
  int status = 200;
  // Content-Length is set by the server from the body; do not add it.
  std::vector<Header> headers;
  bool close = false;  // end the connection after this reply

  void setHeader(std::string name, std::string value);
  // Status, Content-Type and body at once.
  void send(int st, std::string contentType, std::string body);
  void setBody(std::string body);
  // Bytes shared with other replies (a cached installer is not copied).
  void setShared(std::shared_ptr<const std::string> body);
  void setStream(std::unique_ptr<BodySource> src, std::uint64_t length);

  std::uint64_t bodyLength() const;
  // The body as text when it is held in memory (tests, fuzzing).
  std::string_view bodyView() const;

  // Internal to the server.
  std::string body_;
  std::shared_ptr<const std::string> shared_;
  std::unique_ptr<BodySource> stream_;
  std::uint64_t streamLength_ = 0;
};

// Runs on a network thread: quick work only (locks held briefly, no network
// calls, no waiting).
using Handler = std::function<void(const ServerRequest&, ServerResponse&)>;

struct Route {
  enum class Match { Exact, Prefix };
  std::string path;
  Match match = Match::Exact;
  Handler handler;
  std::uint64_t maxBody = 64 * 1024;  // larger bodies are answered 413
};

// Routes tested in order; the first whose path matches handles the request,
// whatever its method. Unmatched requests go to the fallback (404).
class Router {
 public:
  Router& exact(std::string path, Handler h, std::uint64_t maxBody = 64 * 1024);
  Router& prefix(std::string path, Handler h, std::uint64_t maxBody = 64 * 1024);
  Router& add(Route r);
  Router& fallback(Handler h);
  // Replaces the reply of a handler that threw (default: a diagnostic line
  // and a plain 500).
  using FaultHandler = std::function<void(const ServerRequest&, ServerResponse&, std::string_view what)>;
  Router& onFault(FaultHandler h);

  const Route* find(std::string_view path) const;
  // Runs the matching handler (or the fallback). A handler that throws gives
  // a 500 reply and a diagnostic line.
  void dispatch(const ServerRequest& req, ServerResponse& resp) const;
  void dispatch(const Route* route, const ServerRequest& req, ServerResponse& resp) const;

 private:
  std::vector<Route> routes_;
  Handler fallback_;
  FaultHandler fault_;
};

struct ServerOptions {
  std::string name = "HTTP";  // for diagnostic lines
  std::uint16_t port = 0;     // 0: any free port (tests)
  bool loopbackOnly = false;  // bind 127.0.0.1 only (tests, local services)
  bool ipv4Only = false;      // otherwise all IPv6 and IPv4 addresses where the system has IPv6
  // Time to receive a request's headers, counted from its first byte (or from
  // the connection for the first request).
  std::chrono::milliseconds headerTimeout{10000};
  // Time a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout{10000};
  // Time to receive a request body once its headers are in.
  std::chrono::milliseconds bodyTimeout{30000};
  // A reply that makes no progress for this long ends the connection.
  std::chrono::milliseconds writeStallTimeout{60000};
  std::uint32_t maxHeaderBytes = 16 * 1024;
  std::size_t maxConnections = 512;  // further connections are closed at once
  // Called for each accepted connection before it is served (tests).
  std::function<void()> onAccepted;
};

// Decodes a request target into path and query. Fails (400) on a bad escape
// or an encoded NUL in the path.
base::Status splitTarget(std::string_view target, std::string& path, std::string& query);

// Parses one complete request from raw bytes (tests and fuzzing), with the
// same limits and decoding as the server. The body is capped at `maxBody`.
base::Result<ServerRequest> parseRawRequest(std::string_view bytes, std::uint32_t maxHeaderBytes,
                                          std::uint64_t maxBody);

// The status line and headers of a reply, as written on the wire. A reply to
// HEAD uses the same head (with the length the body would have).
std::string serializeHead(const ServerResponse& resp, bool keepAlive, bool http10 = false);

class HttpServer {
 public:
  // Binds and starts serving on `io`. Connections are spread over every
  // context of io's Runtime (net/runtime.h), each served wholly by one thread;
  // any other `io` must be run by a single thread. A port in use, or any other
  // failure to listen, is an error value: the caller runs on without this service.
  static base::Result<std::unique_ptr<HttpServer>> start(asio::io_context& io, ServerOptions opts, Router router);
  ~HttpServer();  // stops

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // Closes the listener and every connection. When called outside the
  // io_context's threads, waits (up to a few seconds) until every request
  // task has ended and every streamed body is gone, so handlers and body
  // sources may refer to state the caller owns.
  void stop();
  std::size_t connections() const;

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace net
