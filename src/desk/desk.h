// The cloud-desktop bar service: logs in to the cloud with the cafe code,
// keeps the cafe's desktop configuration (cached on disk so the PCs are
// served after a restart without the cloud), and serves the cafe PCs on the
// LAN: discovery, their playlist and settings, heartbeats.
//
// `Desk` is the module's state and its decisions; the loop around it
// (DeskModule) only waits and calls `tick`. Everything marked "lock" below
// is touched only under `mu_`, never held across a network call or a file
// transfer.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <expected>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/module.h"
#include "base/clock.h"
#include "desk/api.h"
#include "desk/model.h"
#include "desk/rpc.h"
#include "net/http_server.h"
#include "net/udp_responder.h"
#include "net/workers.h"
#include "platform/http_client.h"
#include "platform/module_log.h"

namespace desk {

struct DownloadEnv;

inline constexpr std::uint16_t kHttpPort = 18900;
inline constexpr std::uint16_t kDiscoveryPort = 18901;
inline constexpr const char* kLastSyncFile = "last_sync.json";
inline constexpr const char* kOffFile = "off.txt";
inline constexpr const char* kBarIdFile = "bar-id.txt";
inline constexpr const char* kLogFile = "desk.log";
inline constexpr std::uint64_t kLogCap = 512 * 1024;

inline constexpr std::chrono::seconds kStartDelay{30};
inline constexpr std::chrono::seconds kRestartDelay{60};
inline constexpr std::chrono::seconds kNoCodeDelay{60};
inline constexpr std::chrono::seconds kStepDelay{30};
inline constexpr std::chrono::seconds kReportAge{29};
inline constexpr std::chrono::hours kOffFor{1};
inline constexpr std::chrono::minutes kLanRetry{5};
inline constexpr std::chrono::minutes kMachineSilence{10};
// A PC is online while its last heartbeat is this young; its peer service
// counts as usable within the shorter age.
inline constexpr std::chrono::seconds kOnlineAge{90};
inline constexpr std::chrono::seconds kPeerAge{60};
inline constexpr std::chrono::seconds kReportLimit{15};
inline constexpr std::size_t kMaxPeers = 5;
// LAN file transfers at once; a transfer that makes no progress for
// kStallLimit gives its slot up.
inline constexpr int kFileSlots = 6;
inline constexpr std::chrono::seconds kStallLimit{60};
inline constexpr std::size_t kParallelDownloads = 2;
inline constexpr std::chrono::seconds kPassAfterFailure{60};
inline constexpr std::chrono::seconds kPassInterval{300};
inline constexpr const char* kCacheDir = "cache";
inline constexpr const char* kManifestFile = "_manifest.json";

// Bounds on what a PC's heartbeat may make us keep.
inline constexpr std::uint64_t kMaxHeartbeatBody = 1024 * 1024;
inline constexpr std::size_t kMaxHave = 4096;
inline constexpr std::size_t kMaxTuning = 64 * 1024;
inline constexpr std::size_t kMaxField = 256;
inline constexpr std::size_t kMaxMachines = 2048;
inline constexpr std::size_t kMaxPending = 256;
// Connections the LAN service takes at once: one or two per PC the table holds.
inline constexpr std::size_t kMaxConnections = 4096;
// Across the whole table: a LAN host inventing PCs must not make us hold
// every bound above times kMaxMachines. Past a budget a PC's `have` or
// `tuning` stays as it was. A cafe of 300 PCs holding 200 media each uses a
// quarter of the first.
inline constexpr std::size_t kMaxHaveTotal = 256 * 1024;
inline constexpr std::size_t kMaxTuningTotal = 16 * 1024 * 1024;

// A SHA-256 digest of a media file.
using Digest = std::array<std::uint8_t, 32>;
// From 64 hex digits (either case); nullopt for anything else.
std::optional<Digest> digestOf(std::string_view hex);
std::string hexOf(const Digest& d);

struct QueuedCmd {
  std::int64_t id = 0;
  std::string type;
  std::string payload;  // raw JSON object
};

// One PC heard on the LAN.
struct Machine {
  std::string mac;  // normalized
  std::string name;
  std::string reportedIp;
  std::string remoteIp;
  std::string clientVersion;
  std::int64_t wallpaperId = 0;
  std::string screen;
  std::string tuning;  // raw JSON
  std::int64_t tuningVer = 0;
  std::int64_t tuningSentVer = 0;
  std::int64_t p2pPort = 0;
  std::vector<Digest> have;  // sorted, no repeats
  bool holds(std::string_view hex) const;
  base::SteadyTime lastSeen{};
  std::vector<QueuedCmd> pending;
};

// ---- the report to the cloud and its commands ----------------------------------

struct Target {
  std::optional<bool> all;
  std::optional<std::int64_t> groupId;
  std::vector<std::string> macs;
};

struct Command {
  std::int64_t id = 0;
  std::string type;
  std::optional<Target> target;  // none: every PC
  std::string payload;           // raw JSON as the cloud sent it
};

struct ReportReply {
  std::int64_t configVersion = 0;
  std::vector<Command> commands;
  std::string weather;  // raw JSON; empty when absent
};

// Lenient: members of the wrong type are skipped.
ReportReply parseReportReply(const base::ordered_json& j);

struct P2PState {
  bool on = false;
  std::int64_t have = 0;
  std::int64_t need = 0;
};

// The lower-case SHA-256 of every file the playlist of the PC uses.
std::vector<std::string> needShas(const Sync* s, std::string_view mac);
P2PState p2pState(const Sync* s, const Machine& m, base::SteadyTime now);

// ---- names from the LAN --------------------------------------------------------

// A release version that cannot name a folder of its own.
bool badVersion(std::string_view v);
// `rel` (either separator) inside `root`, or an empty path when it would
// leave it or names something no release file is called.
std::filesystem::path safeJoin(const std::filesystem::path& root, std::string_view rel);

struct Options {
  std::filesystem::path dir;  // the module directory (data directory + "desk")
  std::string apiBase;        // cloud base + "/desk"
  platform::HttpClient* http = nullptr;
  std::function<std::string()> code;  // the effective cafe code
  const base::Clock* clock = &base::systemClock();
  asio::io_context* io = nullptr;  // where the LAN service runs
  std::uint16_t httpPort = kHttpPort;
  std::uint16_t udpPort = kDiscoveryPort;
  bool loopbackOnly = false;  // tests
  std::chrono::milliseconds lanRetry = kLanRetry;
  std::function<std::optional<std::string>()> machineGuid;  // default: the platform's
  std::function<std::vector<std::string>()> lanAddrs;       // default: the LAN's IPv4 addresses
  std::function<void()> wake;                               // ends the main loop's wait (syncNow)
  std::stop_token stop;
  bool downloads = true;                       // run the media download loop (off in some tests)
  bool rpc = true;                             // poll for remote-view requests (off in some tests)
  std::chrono::milliseconds rpcLimit{0};       // when set, every remote-view kind's time limit
  std::chrono::milliseconds stallLimit = kStallLimit;  // a LAN transfer or a download without progress
  std::chrono::milliseconds stepDelay = kStepDelay;
  std::chrono::milliseconds reportAge = kReportAge;
};

class Desk {
 public:
  explicit Desk(Options o);
  ~Desk();
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;

  // The main loop's work, in the order the loop calls it.
  void bootFromCache();
  // One pass; returns the delay until the next.
  std::chrono::milliseconds step();
  // A fault ended the main loop's pass: say so (the loop starts again later).
  void recovered(std::string_view where, std::string_view what);

  void requestSync();
  // Takes the pending wake-up of requestSync (at most one is kept).
  bool takeSyncNow();
  bool isEnabled() const;

  void ensureLAN();
  void stopLAN();
  void pruneMachines();
  void turnOff(std::string_view message);
  // When the switch-off ends (the zero time point when not switched off).
  base::WallTime offUntil() const;
  std::string barID();

  CallResult<std::string> api(Call c);
  std::optional<CallError> cloudSync();  // nullopt: success
  // Tells the cloud which PCs are online; true when the cloud holds a newer
  // configuration.
  CallResult<bool> cloudReport();
  // Queues a cloud command for the online PCs it addresses.
  void dispatchCommand(const Command& c);
  // Starts the download loop when enabled and not running.
  void ensureWorkers();
  // Wakes the download loop (at most one wake-up is kept).
  void wakeDownloads();
  // One download pass; true when something failed.
  bool downloadOnce();
  std::filesystem::path cacheDir() const { return o_.dir / kCacheDir; }
  std::filesystem::path releasesDir() const { return o_.dir / kCacheDir / "client"; }
  std::string weather() const;
  void setClientRelease(std::optional<Manifest> m);
  std::filesystem::path zipsDir() const { return o_.dir / kCacheDir / "release"; }
  // Makes the named release ready; false when it could not be prepared now.
  bool ensureClientRelease(const Release& r, const DownloadEnv& env);
  // The ready release from disk for the configuration's release (or none).
  void loadLocalClientRelease();
  void cleanupOldReleases();
  // Ends the download loop (once the module stops) and waits for it.
  void stopDownloads();
  // Starts the remote-view poll when enabled and not running.
  void ensureRPC();
  // Ends the remote-view poll (once the module stops) and waits for it and
  // for the requests it started.
  void stopRPC();
  // `gen`: the sync-request count when the fetch began; a request that came
  // in meanwhile keeps the next sync due.
  void applySync(Sync s, std::string raw, bool fromCloud, std::optional<std::uint64_t> gen = std::nullopt);
  std::string cafeName() const;

  template <class... A>
  void logf(fmt::format_string<A...> f, A&&... args) {
    log_.write(fmt::format(f, std::forward<A>(args)...));
  }

  // The LAN routes (also driven directly by tests).
  net::Router router();
  // The discovery reply for one datagram, or nullopt to stay silent.
  std::optional<std::string> discoveryReply(std::string_view datagram) const;
  // Queues a command for a PC's next heartbeat (oldest dropped when full).
  bool enqueue(std::string_view mac, QueuedCmd cmd);

  // One remote-view request to a PC's agent: its answer, or the text the
  // console shows (also driven directly by tests).
  std::expected<base::ordered_json, std::string> callAgent(std::string_view mac, std::string_view kind,
                                                           std::string_view path);

  // For the report and for tests.
  std::optional<Machine> machine(std::string_view mac) const;
  std::size_t machineCount() const;
  std::optional<std::uint16_t> lanPort() const;
  std::optional<std::uint16_t> discoveryPort() const;
  std::shared_ptr<const Sync> sync() const;
  bool hasToken() const;
  const std::filesystem::path& dir() const { return o_.dir; }

 private:
  struct Lan;
  std::optional<CallError> login(const std::string& code);
  void forgetMachinesLocked();
  std::size_t pruneLocked(base::SteadyTime now);
  void prunePeerRotLocked();
  std::chrono::milliseconds onLoginError(const CallError& e);
  std::string baseURL(const net::ServerRequest& req) const;
  void onConfig(const net::ServerRequest& req, net::ServerResponse& resp);
  void onHeartbeat(const net::ServerRequest& req, net::ServerResponse& resp);
  void onStatus(const net::ServerRequest& req, net::ServerResponse& resp);
  void onSyncNow(const net::ServerRequest& req, net::ServerResponse& resp);
  void onFile(const net::ServerRequest& req, net::ServerResponse& resp);
  void onManifest(const net::ServerRequest& req, net::ServerResponse& resp);
  void onClientFile(const net::ServerRequest& req, net::ServerResponse& resp);
  void onPeers(const net::ServerRequest& req, net::ServerResponse& resp);
  void gatedFile(const net::ServerRequest& req, net::ServerResponse& resp, const std::filesystem::path& path);
  void downloadLoop();
  void rpcLoop();
  void handleRPC(const base::json& raw);
  void uploadIcons(const IconStore& icons);

  Options o_;
  platform::ModuleLog log_;

  mutable std::mutex mu_;
  bool enabled_ = false;                        // lock
  std::string token_;                           // lock
  std::string loginCode_;                       // lock
  std::optional<Cafe> loginCafe_;               // lock
  std::shared_ptr<const Sync> sync_;            // lock
  std::string syncRaw_;                         // lock
  bool syncFromCloud_ = false;                  // lock
  bool needSync_ = true;                        // lock
  std::string weather_;                         // lock: raw JSON, empty = null
  std::unique_ptr<Lan> lan_;                    // lock
  std::optional<base::SteadyTime> lanTriedAt_;  // lock
  std::optional<base::SteadyTime> lastReport_;  // lock
  std::map<std::string, Machine> machines_;     // lock
  std::size_t haveTotal_ = 0;                   // lock: digests held by all machines
  std::size_t tuningTotal_ = 0;                 // lock: bytes of all tuning reports
  std::int64_t failures_ = 0;                   // lock
  std::int64_t authFails_ = 0;                  // lock
  std::int64_t reauthFails_ = 0;                // lock
  bool syncNow_ = false;                        // lock: one pending wake-up at most
  std::uint64_t syncGen_ = 0;                   // lock: sync requests so far
  std::optional<Manifest> client_;              // lock: the release ready to serve
  std::map<std::string, std::uint64_t> peerRot_;  // lock: peer-list rotation by SHA-256
  bool dlRunning_ = false;                      // lock
  bool dlWake_ = false;                         // lock: one pending wake-up at most
  std::condition_variable dlCv_;
  std::thread dlThread_;
  bool rpcRunning_ = false;                     // lock
  int rpcActive_ = 0;                           // lock: remote-view requests running
  std::condition_variable rpcCv_;
  std::thread rpcThread_;

  std::atomic<int> fileSlots_{kFileSlots};
  std::stop_source done_;  // the module stops
  std::optional<std::stop_callback<std::function<void()>>> onStop_;

  std::mutex idMu_;  // barID's file
};

// The LAN service while it runs.
struct Desk::Lan {
  std::unique_ptr<net::HttpServer> http;
  std::unique_ptr<net::UdpResponder> udp;
};

// The module the tray starts: runs the main loop on the shared runtime and
// closes the LAN service when the program quits.
class DeskModule final : public app::Module {
 public:
  DeskModule();
  ~DeskModule() override;
  std::string_view name() const override { return "云桌面"; }
  void start(const app::Context& ctx) override;
  bool stop(base::SteadyTime deadline) override;

  Desk* desk() { return desk_.get(); }

 private:
  struct Loop;
  std::unique_ptr<Desk> desk_;
  std::shared_ptr<Loop> loop_;
  std::shared_ptr<net::StepLoop> steps_;
};

}  // namespace desk
