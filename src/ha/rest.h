// The Home Assistant server's REST API as the agent uses it: recognising a
// server, creating the owner account on a fresh one, logging in, keeping the
// access token fresh, and authenticated requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/http_client.h"

namespace ha {

inline constexpr std::chrono::seconds kRestTimeout{20};
inline constexpr std::uint64_t kMaxProbeReply = 4096;
inline constexpr std::uint64_t kMaxTokenReply = 16384;
inline constexpr std::uint64_t kMaxApiReply = 8ull << 20;
// An access token is used until this long before it expires.
inline constexpr std::chrono::seconds kTokenMargin{60};
inline constexpr const char* kOwnerName = "Kelvo";
inline constexpr const char* kLanguage = "zh-Hans";
inline constexpr const char* kNotAllowed = "不允许的操作";

// What every call here needs: the shared client (no redirects, no proxy,
// 20 s per request), the OAuth client id (the cloud base + "/ha/").
struct RestEnv {
  platform::HttpClient* http = nullptr;
  std::string clientId;
  const base::Clock* clock = &base::systemClock();
  std::stop_token stop;
};

struct Tokens {
  std::string access;
  std::string refresh;
  std::int64_t expiresIn = 0;
  base::SteadyTime until{};  // the access token is used only before this
};

struct Entity {
  std::string id;
  std::string state;
  base::json attrs = base::json::object();
};

struct ProbeResult {
  std::string base;          // "http://host" or "http://host:8123"
  bool needsOnboard = false;  // the owner account is still to be made
};

base::Result<ProbeResult> probe(const RestEnv& env, std::string_view host);
// POSTs a form (fields sorted by name) to a token endpoint.
base::Result<Tokens> postForm(const RestEnv& env, const std::string& url,
                              std::vector<std::pair<std::string, std::string>> form);
// 36 lower-case hex digits from the system's random source.
std::string randomPassword();

struct OnboardResult {
  std::optional<Tokens> tokens;  // may be set together with an error
  std::optional<base::Error> error;
};
OnboardResult onboard(const RestEnv& env, const std::string& base, std::string_view user, std::string_view password);
base::Result<Tokens> login(const RestEnv& env, const std::string& base, std::string_view user,
                           std::string_view password);

// "fan", "light", "switch", "climate" and "binary_sensor" entities.
bool wantDomain(std::string_view entityId);
// A service's domain and name: [a-z0-9_]+.
bool safeServiceName(std::string_view s);
// A REST path relayed for the cloud: A–Z a–z 0–9 / _ . - only.
bool safeRestPath(std::string_view path);

// One server and the tokens for it. Only `access` is serialised (one refresh
// for many callers); requests run side by side once they hold a token.
class Conn {
 public:
  Conn(RestEnv env, std::string base, std::optional<Tokens> tokens);

  const std::string& base() const { return base_; }
  std::optional<Tokens> tokens() const;

  base::Result<std::string> access();
  // `body`: JSON text, or none. The reply body of a 2xx answer.
  base::Result<std::string> request(std::string_view method, std::string_view path,
                                    std::optional<std::string> body = std::nullopt);
  base::Result<std::vector<Entity>> states();
  base::Status call(std::string_view domain, std::string_view service, const base::json& data);
  // "" on any failure.
  std::string version();
  // One WebSocket command with the current access token (see wsCommand).
  base::Result<std::string> ws(const base::json& command, bool subscribe = false);

 private:
  RestEnv env_;
  std::string base_;
  mutable std::mutex mu_;
  std::optional<Tokens> tok_;  // mu_
};

// The server's core settings for a cafe in China (time zone, country,
// language, units, currency).
base::Status coreConfig(Conn& c);
// "新密码至少 8 位" (bytes) without asking the server.
base::Status changePassword(Conn& c, std::string_view current, std::string_view next);

}  // namespace ha
