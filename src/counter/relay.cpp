#include "counter/relay.h"

#include <cstdlib>
#include <exception>
#include <mutex>

#include "app/identity.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/ticker.h"
#include "counter/heartbeat.h"
#include "counter/manifest_sync.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/instance.h"
#include "platform/sys.h"
#include "update/state.h"
#include "update/swap.h"

namespace counter {

CachedClient Relay::client() const {
  std::shared_lock lk(mu_);
  return client_;
}

void Relay::setClient(std::shared_ptr<const std::string> bytes, std::string sha256, std::string version) {
  std::unique_lock lk(mu_);
  client_ = {std::move(bytes), std::move(sha256), std::move(version)};
}

bool Relay::hasClient() const {
  std::shared_lock lk(mu_);
  return !client_.empty();
}

std::string Relay::statusBody() const {
  CachedClient c = client();
  base::ordered_json j;
  j["version"] = c.version;
  j["sha256"] = c.sha256;
  j["size"] = c.bytes ? c.bytes->size() : 0;
  j["hits"] = hits.load();
  j["bytes"] = bytes.load();
  j["probes"] = probes.load();
  return base::dumpJson(j);
}

std::optional<std::string> Relay::probeReply(std::string_view datagram) {
  if (datagram != kProbe) return std::nullopt;
  probes.fetch_add(1);
  if (!hasClient()) return std::nullopt;
  return "ORBIX-RELAY " + std::to_string(app::kRelayPort);
}

void loadCachedClient(Relay& r, const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return;
  auto data = platform::readFileCapped(file, kMaxClientSize);
  if (!data) {
    base::diagf("读取缓存的客户端安装包失败：{}", data.error().message);
    return;
  }
  std::string sha = platform::sha256Hex(*data);
  r.setClient(std::make_shared<const std::string>(std::move(*data)), std::move(sha), "");
}

net::Router relayRouter(Relay& r, BeatTable& table, app::CafeCode& code) {
  net::Router router;
  router.exact("/client.exe", [&r](const net::ServerRequest&, net::ServerResponse& resp) {
    CachedClient c = r.client();
    if (c.empty()) {
      resp.send(503, "text/plain; charset=utf-8", "no cache");
      return;
    }
    // Counted before sending, whether or not the transfer completes.
    r.hits.fetch_add(1);
    r.bytes.fetch_add(c.bytes->size());
    resp.setHeader("Content-Type", "application/vnd.microsoft.portable-executable");
    resp.setShared(std::move(c.bytes));
  });
  router.exact(
      "/beat",
      [&table, &code](const net::ServerRequest& req, net::ServerResponse& resp) { handleBeat(table, code, req, resp); },
      kMaxBeatBody);
  router.exact("/status", [&r](const net::ServerRequest&, net::ServerResponse& resp) {
    resp.send(200, "application/json; charset=utf-8", r.statusBody());
  });
  return router;
}

RelayService serveRelay(Relay& r, BeatTable& table, app::CafeCode& code, asio::io_context& io, std::uint16_t port,
                        bool loopbackOnly) {
  RelayService svc;
  net::ServerOptions opts;
  opts.name = "局域网中继";
  opts.port = port;
  opts.loopbackOnly = loopbackOnly;
  opts.headerTimeout = std::chrono::seconds(10);
  opts.idleTimeout = std::chrono::seconds(10);
  auto http = net::HttpServer::start(io, opts, relayRouter(r, table, code));
  if (http)
    svc.http = std::move(*http);
  else
    base::diagf("局域网中继未启动（端口可能被占用）: {}", http.error().message);

  net::UdpOptions uopts{.name = "局域网发现", .port = port, .loopbackOnly = loopbackOnly, .maxDatagram = 256};
  auto udp = net::UdpResponder::start(io, uopts,
                                      [&r](std::string_view data, const std::string&) { return r.probeReply(data); });
  if (udp)
    svc.udp = std::move(*udp);
  else
    base::diagf("局域网发现未启动: {}", udp.error().message);
  return svc;
}

RelayModule::~RelayModule() {
  std::lock_guard lk(svcMu_);
  svc_ = {};
}

void RelayModule::start(const app::Context& ctx) {
  startup_ = std::make_unique<net::JobQueue>(ctx.workers, std::string(name()), 1);
  startup_->push([this, file = ctx.dataDir / kClientCacheFile, &io = ctx.runtime.context(), &code = ctx.cafeCode,
                  stop = ctx.stop] {
    loadCachedClient(relay_, file);
    std::lock_guard lk(svcMu_);
    if (stopped_ || stop.stop_requested()) return;
    svc_ = serveRelay(relay_, *seats_, code, io, app::kRelayPort);
  });
  startSync(ctx);
}

void RelayModule::startSync(const app::Context& ctx) {
  std::chrono::milliseconds first = kFirstSync;
  std::chrono::milliseconds every = kSyncEvery;
#ifdef HV_TEST_HOOKS
  // End-to-end tests cannot wait 20 seconds and 15 minutes.
  if (auto v = platform::env("HV_TEST_MANIFEST_FIRST_MS")) first = std::chrono::milliseconds(std::atol(v->c_str()));
  if (auto v = platform::env("HV_TEST_MANIFEST_EVERY_MS")) every = std::chrono::milliseconds(std::atol(v->c_str()));
#endif
  if (every.count() <= 0) every = kSyncEvery;
  // Due first at start + `first`, then every `every`: a slow sync swallows
  // the ticks it overran.
  auto ticker = std::make_shared<base::Ticker>(
      base::SteadyClock::now() + std::chrono::duration_cast<std::chrono::milliseconds>(first) - every, every);
  auto blocks = std::make_shared<update::BlockStore>(update::updateStatePath());
  update::SwapHooks swap{
      .releaseInstance = [] { platform::singletonRelease(); },
      .retakeInstance = [] { (void)platform::singletonAcquire(app::kSingletonName); },
      .stopExecutor = ctx.shell.stopExecutor,
      .reopenConsole = ctx.shell.reopenConsole,
      // A headless service comes back headless.
      .args = ctx.shell.headless ? std::vector<std::string>{"--headless"} : std::vector<std::string>{}};
  auto step = [this, ticker, blocks, swap, &cloud = ctx.cloud, &updErr = ctx.updateError,
               file = ctx.dataDir / kClientCacheFile, stop = ctx.stop] {
    ticker->poll(base::SteadyClock::now());
    if (!ticker->takePending()) return false;
    ManifestSync s{.http = cloud.http(),
                   .base = cloud.base(),
                   .relay = relay_,
                   .updErr = updErr,
                   .blocks = *blocks,
                   .pkgDir = update::pkgCacheDir(),
                   .clientCacheFile = file,
                   .flavour = app::build::kFlavour,
                   .version = app::kVersion,
                   .programPath =
                       [] {
                         auto p = platform::exePathResolved();
                         return p.empty() ? platform::exePath() : p;
                       },
                   .upgrade =
                       [&](const std::filesystem::path& program, const std::string& pkg, const std::string& version) {
                         update::upgradeWith(program, pkg, version, swap, updErr, *blocks);
                       },
                   .stop = stop};
    try {
      syncFromServer(s);
    } catch (const std::exception& e) {
      base::diagf("清单同步出错：{}", e.what());
    }
    return true;
  };
  sync_ = net::StepLoop::start(ctx.runtime.context(), ctx.workers,
                               {.label = "清单同步", .step = step, .nextWake = [ticker] { return ticker->next(); }},
                               ctx.stop);
}

bool RelayModule::stop(base::SteadyTime deadline) {
  bool ended = !startup_ || startup_->join(deadline);
  if (sync_ && !sync_->join(deadline)) ended = false;
  std::lock_guard lk(svcMu_);
  stopped_ = true;
  svc_ = {};  // closes both ports and waits for the requests in flight
  return ended;
}

}  // namespace counter
