// Calls to the cloud-desktop API: one convention for every endpoint (headers,
// limits, the error of a non-2xx answer), and the back-off rules of the main
// loop as plain functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/http_client.h"

namespace desk {

inline constexpr const char* kUserAgent = "Wallcaster/1.7.14";
inline constexpr const char* kProtocolVersion = "1.7.14";
inline constexpr std::uint64_t kMaxReply = 64ull << 20;
inline constexpr std::size_t kMaxErrorBody = 64 * 1024;

// A failed call. `status` is the HTTP status of a non-2xx answer (0 for a
// transport failure or a reply that could not be read), `msg` the cloud's
// message or the transport's text.
struct CallError {
  int status = 0;
  std::string msg;

  bool http() const { return status != 0; }
  // "HTTP 404：not open" for an answer, the message itself otherwise.
  std::string text() const;
};

template <class T>
using CallResult = std::expected<T, CallError>;

// The error of a non-2xx answer: the `error` string of a JSON object body,
// else the body's first 200 characters, else "HTTP <status>".
CallError readError(int status, std::string_view body);

// JSON text without HTML escaping and without a trailing newline; a value
// that cannot be encoded becomes "null".
std::string marshal(const base::ordered_json& v);

struct Call {
  std::string method = "GET";
  std::string path;                 // appended to the API base
  std::optional<std::string> body;  // JSON text
  std::chrono::milliseconds timeout{15000};
  std::string token;  // empty: no Authorization header
  std::stop_token stop;
};

// One call. Returns the reply body of a 2xx answer.
CallResult<std::string> callApi(platform::HttpClient& http, std::string_view apiBase, const Call& c);

// Decodes a 2xx reply body: a body that is not JSON fails with
// "云端返回的数据无法识别：…".
CallResult<base::json> decodeReply(std::string_view body);

// A URL from the cloud made absolute against the API base.
std::string resolveCloudURL(std::string_view apiBase, std::string_view u);

// Back-off delays; `n` counts the failures including this one (n >= 1).
// Exponents saturate, so a long run of failures never gives a zero or
// negative delay.
std::chrono::seconds loginRejectDelay(std::int64_t n);  // 5 min, 10 min, 20 min ... 1 h
std::chrono::seconds reauthDelay(std::int64_t n);       // 1 s, 2 s, 4 s ... 60 s
std::chrono::seconds failureDelay(std::int64_t n);      // 5 s, 10 s, 15 s ... 60 s

// A duration in the compact form "5m0s", "1h0m0s", "45s".
std::string compactDuration(std::chrono::seconds d);

}  // namespace desk
