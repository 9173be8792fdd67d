// The LAN relay on port 17654: hands out the cached client installer, takes
// seat heartbeats, answers the discovery probe, and shows its counters.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/cafecode.h"
#include "app/module.h"
#include "counter/beats.h"
#include "net/http_server.h"
#include "net/udp_responder.h"
#include "net/workers.h"

namespace counter {

inline constexpr const char* kClientCacheFile = "client-cache.exe";
inline constexpr std::string_view kProbe = "ORBIX-WHO-RELAY";
inline constexpr std::uint64_t kMaxClientSize = 64ull << 20;
// The manifest sync: first 20 s after start, then every 15 minutes.
inline constexpr std::chrono::seconds kFirstSync{20};
inline constexpr std::chrono::minutes kSyncEvery{15};

struct CachedClient {
  std::shared_ptr<const std::string> bytes;  // null or empty: nothing cached
  std::string sha256;
  std::string version;

  bool empty() const { return !bytes || bytes->empty(); }
};

// The relay's state: the cached client behind the relay lock, and the
// counters (atomic, outside the lock).
class Relay {
 public:
  CachedClient client() const;
  void setClient(std::shared_ptr<const std::string> bytes, std::string sha256, std::string version);
  bool hasClient() const;

  std::atomic<std::uint64_t> hits{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> probes{0};

  // The "/status" body: version, sha256, size, hits, bytes, probes.
  std::string statusBody() const;
  // The discovery reply for one datagram (counting valid probes); nullopt
  // when the relay stays silent.
  std::optional<std::string> probeReply(std::string_view datagram);

 private:
  mutable std::shared_mutex mu_;
  CachedClient client_;
};

// Reads the client cache file; when that works, caches its bytes and SHA-256
// (no version). A missing file is normal; other failures are reported.
void loadCachedClient(Relay& r, const std::filesystem::path& file);

// "/client.exe", "/beat", "/status"; 404 for the rest.
net::Router relayRouter(Relay& r, BeatTable& table, app::CafeCode& code);

// The running relay servers; both stop when this is destroyed.
struct RelayService {
  std::unique_ptr<net::HttpServer> http;
  std::unique_ptr<net::UdpResponder> udp;
};
// Starts HTTP (all addresses) and UDP discovery (IPv4) on `port`. A port that
// cannot be opened is reported; the other service runs on.
RelayService serveRelay(Relay& r, BeatTable& table, app::CafeCode& code, asio::io_context& io, std::uint16_t port,
                        bool loopbackOnly = false);

// The relay of the tray process: loads the cached installer, then serves on
// the relay port until stopped; stopping closes both ports.
class RelayModule final : public app::Module {
 public:
  explicit RelayModule(std::shared_ptr<BeatTable> seats) : seats_(std::move(seats)) {}
  ~RelayModule() override;
  std::string_view name() const override { return "局域网中继"; }
  void start(const app::Context& ctx) override;
  bool stop(base::SteadyTime deadline) override;

  Relay& relay() { return relay_; }

 private:
  void startSync(const app::Context& ctx);

  std::shared_ptr<BeatTable> seats_;
  Relay relay_;
  std::unique_ptr<net::JobQueue> startup_;
  std::shared_ptr<net::StepLoop> sync_;
  std::mutex svcMu_;
  RelayService svc_;
  bool stopped_ = false;
};

}  // namespace counter
