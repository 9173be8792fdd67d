// The air-conditioner bridge. A separate executor program talks to the
// air conditioners; the agent keeps it installed (from the cloud's update
// manifest), running on a fixed loopback port and healthy, and relays
// commands, states, device keys and discovery between the cloud and it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/cloud.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/http_client.h"
#include "platform/module_log.h"
#include "platform/net.h"
#include "platform/ports.h"
#include "platform/process.h"

namespace midea {

namespace fs = std::filesystem;

inline constexpr int kPort = 8767;
inline constexpr const char* kExecutorFile = "midea-agent.exe";
inline constexpr const char* kVersionFile = "midea-agent.exe.ver";
inline constexpr const char* kDataDir = "midea";
inline constexpr const char* kLogFile = "midea.log";
inline constexpr std::uint64_t kLogCap = 256 * 1024;
inline constexpr std::size_t kLogUpload = 48 * 1024;
inline constexpr std::uint64_t kMaxExecReply = 65536;
inline constexpr std::uint64_t kMaxTokenReply = 16384;
inline constexpr const char* kNoLog = "（这台机器上还没有美的日志：模块可能没跑起来）";
// A command's error while another program holds the executor's port.
inline constexpr const char* kPortTaken = "执行器端口 8767 被其他程序占用，指令没有发出";

class Log : public platform::ModuleLog {
 public:
  explicit Log(const fs::path& dataDir, const base::Clock& clock = base::systemClock())
      : platform::ModuleLog(dataDir / kLogFile, kLogCap, platform::LogOverflow::Delete, clock) {}
};

// The key code the cloud gets for a failed key exchange, from its error text.
std::string authCode(std::string_view err);
// A device id that may name its key file ("<id>.json" in the executor's folder).
bool safeKeyId(std::string_view id);
// The networks the executor is asked to search: every up, non-loopback
// interface's IPv4 networks, then the extra ones (separated by , ; ，or ；),
// each once.
std::vector<std::string> scannedNets(const std::vector<platform::Iface>& ifaces, std::string_view extra);

struct Found {
  int count = 0;
  std::string message;  // for the user; empty on success
};

struct Env {
  fs::path dataDir;
  const app::Cloud* cloud = nullptr;  // its client also carries the executor's requests
  std::function<std::string()> cafeCode;
  std::string executor = "http://127.0.0.1:8767";  // where the executor answers
  std::function<base::Result<std::vector<platform::Iface>>()> interfaces = platform::interfaces;
  // Who listens on the executor's port: (port, a process to look at first).
  std::function<base::Result<std::vector<platform::PortListener>>(std::uint16_t, long)> listeners =
      platform::loopbackListeners;
  std::chrono::milliseconds execSettle{2000};  // after an ensure inside a command
  // The loop's steps: commands, states, discovery.
  std::chrono::milliseconds cmdsEvery{10000}, statesEvery{60000}, findEvery{600000};
};

class Bridge {
 public:
  explicit Bridge(Env env);
  // Stops the executor this bridge started and waits for its side tasks.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // --- The executor's lifecycle.
  // The configuration's switch: on exactly when `eco` is "midea".
  void apply(std::string_view eco);
  bool active() const;
  // Who holds the executor's port. Ours: the executor this bridge started,
  // or a process running our executor file whose digest matches its version
  // file (one left from an earlier run). Foreign: anything else, also when
  // the port table cannot be read; it is logged once per change and gets no
  // request at all.
  enum class Holder { Nobody, Ours, Foreign };
  Holder holder();
  // The port is not someone else's, and GET /health within 2 s answered 200.
  bool alive();
  // Makes sure an executor runs, installing or updating it first when none
  // answers. One at a time: callers that come while one runs wait for it.
  void ensure();
  // Ends the executor this bridge started; one it did not start runs on.
  void stopExecutor();
  // The timed steps (commands 10 s, states 60 s, discovery 600 s) until
  // `done`; then the executor is stopped.
  void loop(std::stop_token done);

  struct Info {
    bool alive = false;
    std::string version;  // "?" when it answers and no version is known
  };
  Info info();

  // --- The relay.
  void setScanNets(std::string text);
  std::string scanNets() const;
  void pullAndRun();
  void stateSync();
  Found discoverAndReport();
  void authRestore();
  bool hasLocalKey(std::string_view mideaId) const;
  base::Status exec(std::int64_t id, std::int64_t deviceId, const std::string& mideaId, const std::string& payload);
  void uploadLog();
  void scanNow();

  Log& log() { return log_; }

 private:
  struct Proc;
  std::string code() const;
  base::Result<platform::HttpResponse> cloudGet(const std::string& pathAndQuery);
  void post(const std::string& pathAndQuery, const base::json& body);
  base::Result<platform::HttpResponse> execCall(const std::string& method, const std::string& path,
                                                std::optional<std::string> body, std::chrono::milliseconds limit,
                                                std::uint64_t cap);
  void ensureLocked();
  base::Status install();
  bool executorFileVerified();
  // A side task; `watcher`: one that waits for the executor to end.
  void spawnTask(std::function<void()> task, bool watcher = false);

  Env env_;
  Log log_;
  std::stop_source stop_;

  mutable std::mutex mu_;  // the switch and the process record
  std::string mode_;
  std::shared_ptr<Proc> proc_;

  std::mutex ensureMu_;  // one ensure at a time

  std::mutex holderMu_;  // the two below
  long trusted_ = 0;     // a listener found running our verified executor file
  std::string foreign_;  // the foreign holder last logged

  mutable std::mutex netsMu_;
  std::string nets_;

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    bool watcher = false;
  };
  std::mutex tasksMu_;
  std::vector<Task> tasks_;
};

}  // namespace midea
