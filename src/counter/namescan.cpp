#include "counter/namescan.h"

#include <algorithm>
#include <array>
#include <memory>

#include "app/identity.h"
#include "app/lanaddr.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "counter/onlinecfg.h"
#include "counter/scan.h"
#include "net/bounded.h"
#include "net/ipv4.h"
#include "platform/resolver.h"
#include "platform/sockets.h"

namespace counter {

namespace {

using boost::system::error_code;
namespace ip = asio::ip;

// Reverse lookups block in the system resolver; they get threads of their own
// so the probing threads never wait on DNS.
constexpr std::size_t kResolverThreads = 4;

asio::awaitable<std::string> resolveBlocking(std::uint32_t addr) {
  std::string name = platform::reverseName(addr).value_or("");
  if (!name.empty() && name.back() == '.') name.pop_back();
  co_return name;
}

asio::awaitable<std::string> resolveOn(asio::thread_pool& pool, std::uint32_t addr) {
  std::string name = co_await asio::co_spawn(pool, resolveBlocking(addr), asio::use_awaitable);
  co_return name;
}

asio::awaitable<void> nameOne(NameProbes& probes, std::uint32_t addr, NsRow& row) {
  row.ip = u2ip(addr);
  NbStat nb = co_await probes.nbns(addr);
  row.name = std::move(nb.name);
  row.workgroup = std::move(nb.workgroup);
  row.mac = std::move(nb.mac);
  auto via = co_await probeHost(*probes.prober, addr, kProbePorts);
  if (via) {
    row.alive = true;
    row.via = viaName(*via);
  }
  if (row.alive || !row.name.empty()) row.rdns = co_await probes.rdns(addr);
}

}  // namespace

bool keepRow(const NsRow& row) {
  return row.alive || !row.name.empty() || !row.mac.empty();
}

std::string nameScanReport(std::string_view code, const std::vector<NsRow>& rows, std::string_view token) {
  base::ordered_json list = base::ordered_json::array();
  for (const auto& r : rows) {
    base::ordered_json o;
    o["ip"] = r.ip;
    o["name"] = r.name;
    o["mac"] = r.mac;
    o["workgroup"] = r.workgroup;
    o["rdns"] = r.rdns;
    o["alive"] = r.alive;
    o["via"] = r.via;
    list.push_back(std::move(o));
  }
  base::ordered_json body;
  body["code"] = code;
  body["rows"] = std::move(list);
  body["token"] = token;
  body["ver"] = app::kVersion;
  return base::dumpJson(body);
}

std::optional<std::pair<std::string, std::string>> localRangeOf(const std::vector<platform::Iface>& ifaces) {
  for (const auto& iface : ifaces) {
    if (!iface.up || iface.loopback) continue;
    for (const auto& a : iface.addrs) {
      auto v4 = net::ipv4FromBytes(a.ip);
      if (!v4 || (*v4 >> 16) == 0xA9FE) continue;  // link-local
      std::uint32_t net24 = *v4 & 0xFFFFFF00u;
      return std::pair{u2ip(net24 | 1), u2ip(net24 | 254)};
    }
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> localRange() {
  auto ifaces = platform::interfaces();
  return ifaces ? localRangeOf(*ifaces) : std::nullopt;
}

std::vector<std::string> ipRange(std::string_view from, std::string_view to) {
  std::vector<std::string> out;
  if (auto r = addrRange(from, to, kMaxNameScanAddrs))
    for (std::uint64_t a = r->lo; a <= r->hi; ++a) out.push_back(u2ip(static_cast<std::uint32_t>(a)));
  return out;
}

asio::awaitable<NbStat> nbnsQuery(std::uint32_t addr, std::uint16_t port, std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto sock = std::make_shared<ip::udp::socket>(ex);
  error_code ec;
  sock->open(ip::udp::v4(), ec);
  if (!ec) platform::keepSocketPrivate(static_cast<std::uintptr_t>(sock->native_handle()));
  if (!ec) sock->bind(ip::udp::endpoint(ip::udp::v4(), 0), ec);
  if (ec) co_return NbStat{};
  const ip::udp::endpoint peer(ip::address_v4(addr), port);
  const auto query = nbstatQuery();
  co_await sock->async_send_to(asio::buffer(query), peer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return NbStat{};

  asio::steady_timer timer(ex, timeout);
  timer.async_wait([sock](const error_code& e) {
    if (e) return;
    error_code ignored;
    sock->cancel(ignored);
  });
  NbStat out;
  std::array<std::uint8_t, 1500> buf{};
  while (true) {
    ip::udp::endpoint from;
    std::size_t n =
        co_await sock->async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;  // the deadline, or a receive error
    // Anyone on the LAN can send us datagrams: only the queried host's
    // answer to this query counts.
    if (from != peer || n < 2 || buf[0] != kNbstatTxidHi || buf[1] != kNbstatTxidLo) continue;
    out = parseNbstat({buf.data(), n});
    break;
  }
  timer.cancel();
  co_return out;
}

std::vector<NsRow> scanNames(asio::io_context& io, const std::vector<std::uint32_t>& addrs, NameProbes& probes,
                             std::stop_token stop, bool& complete) {
  // Each task writes only its own row, so the rows need no lock.
  std::vector<NsRow> rows(addrs.size());
  std::size_t started = net::runBounded(
      io, addrs.size(), kNameScanSlots, [&](std::size_t i) { return nameOne(probes, addrs[i], rows[i]); }, stop);
  complete = started == addrs.size();
  return rows;
}

void runNameScan(const app::Context& ctx, const std::string& token, std::stop_token stop) {
  std::string code = ctx.cafeCode.current();
  if (code.empty()) return;
  std::optional<std::pair<std::string, std::string>> span;
  if (auto cfg = fetchOnlineCfg(ctx.cloud, code, app::lanIPv4s(), ctx.updateError.get(), stop);
      cfg && !cfg->from.empty() && !cfg->to.empty())
    span = std::pair{cfg->from, cfg->to};
  else
    span = localRange();
  if (!span) return;
  auto range = addrRange(span->first, span->second, kMaxNameScanAddrs);
  if (!range) return;
  std::vector<std::uint32_t> addrs;
  for (std::uint64_t a = range->lo; a <= range->hi; ++a) addrs.push_back(static_cast<std::uint32_t>(a));

  auto prober = openProber();
  asio::thread_pool resolver(kResolverThreads);
  NameProbes probes{
      .prober = prober.get(),
      .nbns = [](std::uint32_t a) { return nbnsQuery(a); },
      .rdns = [&resolver](std::uint32_t a) { return resolveOn(resolver, a); },
  };
  bool complete = false;
  auto rows = scanNames(ctx.runtime.context(), addrs, probes, stop, complete);
  if (!complete) return;
  std::erase_if(rows, [](const NsRow& r) { return !keepRow(r); });
  base::diagf("名称扫描 {} 完成：{} 个地址，上报 {} 行", base::escapeForLog(token, 64), addrs.size(), rows.size());
  ctx.cloud.postJSON("/c/namescan", nameScanReport(code, rows, token), stop);
}

}  // namespace counter
