// Outgoing HTTP(S). The interface is portable; the backend is libcurl on Linux
// and WinHTTP on Windows. TLS certificates are always verified.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace platform {

using base::Result;

enum class Proxy {
  Environment,  // HTTP_PROXY / HTTPS_PROXY / NO_PROXY as the environment says
  None,         // always direct
};

struct ByteRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;  // inclusive; nullopt: to the end
};

struct Header {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // Overall limit for the whole exchange, and for connection set-up
  // (including TLS). Zero means no limit of its own.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connectTimeout{0};
  // Replies longer than this fail with kind TooLarge.
  std::uint64_t maxBody = 64ull << 20;
  Proxy proxy = Proxy::Environment;
  bool followRedirects = false;
  // false: the connection is closed after this exchange and never reused.
  bool keepAlive = true;
  std::optional<ByteRange> range;
  // Aborts the transfer when stopped (kind Cancelled).
  std::stop_token stop;
};

struct HttpResponse {
  int status = 0;
  std::vector<Header> headers;  // in arrival order, names as sent
  std::string body;

  // First header with this name (case ignored), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

// Progress of a download to a file: bytes on disk so far, and the expected
// total when known.
using Progress = std::function<void(std::uint64_t have, std::optional<std::uint64_t> total)>;

struct DownloadResult {
  int status = 0;
  std::uint64_t size = 0;  // bytes in the file now
  bool resumed = false;    // the transfer continued an earlier partial file
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // One request; the reply body is kept in memory (up to maxBody). A reply
  // with any status is a success here: callers decide what a status means.
  virtual Result<HttpResponse> send(const HttpRequest& req) = 0;

  // Streams the reply body into `file`. With `resume` and a non-empty file,
  // asks for the rest with a Range request and appends when the server answers
  // 206; a 200 reply starts the file over. Only 200 and 206 write to the file;
  // other statuses fail with kind Status. maxBody caps the whole file.
  virtual Result<DownloadResult> download(const HttpRequest& req, const std::filesystem::path& file, bool resume,
                                          const Progress& progress = {}) = 0;
};

// The platform's client. Thread-safe: one instance may serve many threads.
std::shared_ptr<HttpClient> makeHttpClient();

}  // namespace platform
