// Remote view: the cloud asks, through the bar, what a cafe PC's client
// agent sees (a directory, its log, connections, programs, desktop, windows).
// The pieces of the relay that are plain functions, for the module and tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace desk {

inline constexpr std::chrono::seconds kRpcPoll{35};
inline constexpr std::chrono::seconds kRpcResult{30};
inline constexpr std::chrono::seconds kIconsMissing{30};
inline constexpr std::chrono::seconds kIconsUpload{120};
inline constexpr std::chrono::seconds kRpcNotReady{3};
inline constexpr std::chrono::seconds kAgentConnect{10};
inline constexpr std::uint64_t kMaxAgentAnswer = 64ull << 20;
// Requests relayed at once; the poll waits for a free slot before it asks
// the cloud for more, so the rest wait in the cloud's queue.
inline constexpr int kMaxRpcRunning = 8;
inline constexpr std::size_t kIconBatch = 15;
// Nesting deeper than this is not an answer any PC gives.
inline constexpr std::size_t kMaxAnswerDepth = 512;

inline constexpr const char* kErrOffline = "机器已离线";
inline constexpr const char* kErrNoService = "该机器的客户端局域网服务未启动（端口被占用？）";
inline constexpr const char* kErrTimeout = "机器没有响应（超时）";
inline constexpr const char* kErrUnreachable = "无法连接到该机器（可能已关机或被防火墙拦截）";
inline constexpr const char* kErrUnreadable = "客户端返回的数据无法识别";

// The time limit of a kind of request, or nullopt for a kind the PCs do not
// know ("ls", "log", "net", "apps", "desktop", "windows").
std::optional<std::chrono::milliseconds> agentLimit(std::string_view kind);

// The URL of a request to a PC's agent, or nullopt when the address is not
// an IP address or the port is outside 1–65535.
std::optional<std::string> agentURL(std::string_view address, std::int64_t port, std::string_view kind,
                                    std::string_view path);

// The text for a PC's non-2xx answer to a request of `kind`.
std::string agentFailure(std::string_view kind, int status, std::string_view body);

// One JSON value whose numbers keep the exact text they were written with (a
// number that does not fit a 64-bit integer is held as its text); nullopt for
// anything else, or nesting deeper than kMaxAnswerDepth.
std::optional<base::ordered_json> parseExact(std::string_view text);
// The text of such a value, as `marshal` writes JSON.
std::string marshalExact(const base::ordered_json& v);

// Program icons by hash: the first 16 bytes of the SHA-256 of the image, as
// 32 lower-case hex digits.
using IconStore = std::map<std::string, std::string>;
std::string iconHash(std::string_view png);

// Takes the "icon" (Base64) of each object element of the answer's "apps",
// "entries" and "items" lists and puts its hash in "icon_hash" instead; an
// icon that is not Base64 is dropped.
IconStore stripIcons(base::ordered_json& answer);

// Base64 of the gzip stream (best compression) of the value's JSON text.
std::expected<std::string, std::string> gzipJSON(const base::ordered_json& v);

}  // namespace desk
