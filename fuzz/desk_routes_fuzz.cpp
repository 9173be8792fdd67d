// Raw bytes as a request to the cloud desktop's LAN service, which serves the
// cafe PCs. The first byte picks the peer (loopback, LAN, IPv6 loopback, a
// proxy's range); at 0xFF a known PC first gets commands queued, one of them
// carrying the request's body as its payload. The rest is the HTTP request.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/paths.h"
#include "desk/desk.h"
#include "desk/model.h"
#include "net/http_server.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKnownMac = "00-1A-2B-3C-4D-5E";

// Every kind of wallpaper, a design whose assets include a missing id, a
// design and a PC-less group; game tuning with tiers per group.
constexpr std::string_view kConfig = R"({
  "config_version": 41,
  "cafe": {"id": 7, "name": "星河网咖", "expire_at": 1893456000, "max_machines": 120, "expired": false},
  "settings": {"pause_on_fullscreen": false, "volume": 55, "show_clock": true, "overlay_text": "欢迎光临",
               "game_tuning": {"fps": 144, "tier": "x", "group_tiers": {"2": "high", "3": ""}, "mode": "perf"},
               "shell": {"start": ["a", "b"], "hide": true}, "sec_log": true, "rec_log": false, "desktop": true,
               "watch": [{"id": 3, "match": "game.exe", "deep": true}, {"id": 4, "match": "*.bat"}]},
  "groups": [{"id": 1, "name": "大厅", "scheme_id": 10}, {"id": 2, "name": "电竞区", "scheme_id": 20},
             {"id": 3, "name": "包间", "scheme_id": 99}],
  "default_group_id": 1,
  "schemes": [
    {"id": 10, "name": "日常", "mode": "random", "interval_sec": 60, "fit": "contain", "items": [100, 101, 102, 104]},
    {"id": 20, "name": "赛事", "items": [104, 103, 105, 999]}],
  "wallpapers": [
    {"id": 100, "name": "海", "type": "image", "url": "/m/sea.PNG?v=2",
     "sha256": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "size": 5, "ext": ""},
    {"id": 101, "name": "宣传片", "type": "video", "url": "https://cdn.example.test/v/promo.webm",
     "sha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "size": 9000000, "ext": ".WEBM"},
    {"id": 102, "name": "官网", "type": "url", "url": "https://example.test/?a=1&b=<x>"},
    {"id": 103, "name": "动图", "type": "gif", "url": "/m/x.gif",
     "sha256": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc", "size": 12, "ext": "../x"},
    {"id": 104, "name": "组合", "type": "design", "design": {"layout": "grid", "cells": [100, 101], "bg": null,
     "z": 1, "a": 2}, "assets": [100, 101, 102, 104, 777, 100]},
    {"id": 105, "name": "坏设计", "type": "design", "design": [1, 2], "assets": [100]}],
  "machines": [{"mac": "001a2b3c4d5e", "name": "电竞01", "group_id": 2},
               {"mac": "00:1A:2B:3C:4D:6F", "name": "包间01", "group_id": 3},
               {"mac": "AA-BB-CC-DD-EE-FF", "name": "无组", "group_id": 42}],
  "client_release": {"version": "1.7.20", "url": "/c/x.exe", "sha256": "", "size": 1}
})";

struct Fixture {
  fs::path dir;
  base::ManualClock clock;
  std::unique_ptr<desk::Desk> desk;
  net::Router router;

  Fixture() {
    dir = fs::temp_directory_path() / base::u8path(fmt::format("hv-desk-fuzz-{:08x}", std::random_device{}()));
    std::error_code ec;
    fs::create_directories(dir, ec);
    desk::Options o;
    o.dir = dir;
    o.http = nullptr;
    o.io = nullptr;  // routes only: no sockets
    o.clock = &clock;
    o.machineGuid = [] { return std::optional<std::string>("FUZZ-GUID"); };
    o.lanAddrs = [] { return std::vector<std::string>{"192.168.1.2"}; };
    desk = std::make_unique<desk::Desk>(std::move(o));
    auto s = desk::parseSync(kConfig);
    if (!s) __builtin_trap();
    desk->applySync(std::move(*s), std::string(kConfig), false);
    router = desk->router();
  }
  ~Fixture() {
    desk.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

struct Peer {
  const char* addr;
  bool loopback;
};
constexpr Peer kPeers[] = {{"127.0.0.1", true}, {"192.168.1.50", false}, {"::1", true}, {"198.18.0.9", false}};

// Every reply of this service is a JSON object with a status from a short list.
base::json checkedReply(const net::ServerRequest& req, const net::ServerResponse& resp) {
  switch (resp.status) {
    case 200:
    case 400:
    case 403:
    case 404:
    case 503:
      break;
    default:
      __builtin_trap();
  }
  auto body = base::parseJson(resp.bodyView());
  if (!body || !body->is_object()) __builtin_trap();
  for (bool keepAlive : {true, false}) {
    std::string head = net::serializeHead(resp, keepAlive, req.http10);
    if (!head.starts_with("HTTP/1.") || !head.ends_with("\r\n\r\n")) __builtin_trap();
  }
  return std::move(*body);
}

net::ServerResponse dispatch(Fixture& f, const net::ServerRequest& req) {
  net::ServerResponse resp;
  f.router.dispatch(req, resp);
  if (f.desk->machineCount() > desk::kMaxMachines) __builtin_trap();
  return resp;
}

net::ServerRequest knownHeartbeat() {
  net::ServerRequest req;
  req.method = "POST";
  req.target = req.path = "/lan/heartbeat";
  req.headers.push_back({"Host", "192.168.1.2:18900"});
  req.body = R"({"mac":"00:1a:2b:3c:4d:5e","name":"电竞01","ip":"192.168.1.60","client_version":"1.7.14"})";
  req.peer = "192.168.1.60";
  req.peerPort = 50000;
  return req;
}

// The commands in a heartbeat's reply, by id. The set_wallpaper command
// naming the design (id 1) must reach the PC with the design's item and its
// assets filled in.
std::vector<std::int64_t> checkCommands(const base::json& reply) {
  std::vector<std::int64_t> ids;
  auto it = reply.find("commands");
  if (it == reply.end()) return ids;
  if (!it->is_array()) __builtin_trap();
  for (const auto& c : *it) {
    if (!c.is_object() || !c.contains("payload") || !c["payload"].is_object()) __builtin_trap();
    ids.push_back(c.value("id", std::int64_t{0}));
    if (ids.back() != 1) continue;
    const auto& item = c["payload"].value("item", base::json());
    if (!item.is_object() || item.value("type", "") != "design" || item.value("id", 0) != 104) __builtin_trap();
    const auto& assets = item.value("assets", base::json());
    if (!assets.is_object() || !assets.contains("100") || !assets.contains("101") || assets.contains("104"))
      __builtin_trap();
  }
  return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture f;
  if (size == 0) return 0;
  // Silent PCs age out of a full table after ten minutes: a few thousand
  // inputs pass that.
  f.clock.advance(std::chrono::milliseconds(100));
  const std::uint8_t control = data[0];
  std::string_view raw(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto req = net::parseRawRequest(raw, 16 * 1024, desk::kMaxHeartbeatBody);
  if (!req) return 0;
  const Peer& peer = kPeers[control % std::size(kPeers)];
  req->peer = peer.addr;
  req->peerPort = 40000;
  req->peerLoopback = peer.loopback;

  const bool commands = control == 0xFF;
  bool queued = false;
  if (commands) {
    net::ServerRequest hb = knownHeartbeat();
    auto registered = dispatch(f, hb);
    checkedReply(hb, registered);
    queued = f.desk->enqueue(kKnownMac, {1, "set_wallpaper", R"({"wallpaper_id":104,"fade":true})"});
    queued = f.desk->enqueue(kKnownMac, {2, "set_wallpaper", req->body}) && queued;
    queued = f.desk->enqueue(kKnownMac, {3, "set_wallpaper", R"({"wallpaper_id":100,"item":null})"}) && queued;
    queued = f.desk->enqueue(kKnownMac, {4, "message", R"({"text":"下机"})"}) && queued;
    // Only a full table of PCs heard within ten minutes keeps a PC out.
    if (queued != (registered.status == 200)) __builtin_trap();
  }

  auto resp = dispatch(f, *req);
  base::json reply = checkedReply(*req, resp);
  if (req->method == "POST" && req->path == "/lan/sync-now") {
    if (resp.status != (peer.loopback ? 200 : 403)) __builtin_trap();
    if (f.desk->takeSyncNow() != peer.loopback) __builtin_trap();
  }
  if (req->method == "GET" && req->path == "/lan/config") {
    // A configuration is held: every PC gets one.
    auto pl = reply.find("playlist");
    if (resp.status != 200 || pl == reply.end() || !pl->is_object() || !pl->contains("items") ||
        !(*pl)["items"].is_array())
      __builtin_trap();
  }
  if (commands) {
    auto sent = checkCommands(reply);
    // Whatever the request left queued goes out with the PC's next beat:
    // every command exactly once, in the order queued.
    net::ServerRequest hb = knownHeartbeat();
    auto drained = dispatch(f, hb);
    auto rest = checkCommands(checkedReply(hb, drained));
    sent.insert(sent.end(), rest.begin(), rest.end());
    if (queued && sent != std::vector<std::int64_t>{1, 2, 3, 4}) __builtin_trap();
    if (auto m = f.desk->machine(kKnownMac); m && !m->pending.empty()) __builtin_trap();
  }
  return 0;
}
