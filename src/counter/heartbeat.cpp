#include "counter/heartbeat.h"

#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "base/version.h"
#include "counter/cafecode.h"
#include "shell/cloud.h"
#include "shell/datadir.h"

namespace counter {

namespace {

std::string capped(const std::string* v, std::size_t max) {
  if (!v || v->size() > max) return {};
  return *v;
}

}  // namespace

std::optional<Beat> beatFromForm(const net::Form& form) {
  Beat b;
  b.rec.no = capped(form.first("no"), kMaxBeatField);
  if (b.rec.no.empty()) return std::nullopt;
  b.rec.host = capped(form.first("host"), kMaxBeatField);
  b.rec.ipno = capped(form.first("ipno"), kMaxBeatField);
  b.rec.ip = capped(form.first("ip"), kMaxBeatField);
  b.rec.fixed = form.value("fixed") == "1";
  if (const std::string* g = form.first("g")) b.rec.g = capped(g, kMaxBeatG);
  b.code = capped(form.first("code"), kMaxBeatField);
  return b;
}

void handleBeat(BeatTable& table, const net::ServerRequest& req, net::ServerResponse& resp) {
  // Only the body counts; a body that breaks its format has no fields.
  auto form = net::parseBodyForm(req.method, req.header("Content-Type").value_or(""), req.body);
  std::optional<Beat> beat = form ? beatFromForm(*form) : std::nullopt;
  if (!beat) {
    resp.send(400, "text/plain; charset=utf-8", "no\n");
    return;
  }
  // A full table drops new seats; the seat is not told.
  (void)table.record(std::move(beat->rec), beat->code);
  resp.send(200, "application/json", R"({"ok":true})");
}

void handleBeat(const net::ServerRequest& req, net::ServerResponse& resp) { handleBeat(beatTable(), req, resp); }

std::string batchBody(std::string_view code, const std::vector<BeatRec>& machines) {
  base::ordered_json list = base::ordered_json::array();
  for (const auto& m : machines) {
    base::ordered_json rec;
    rec["no"] = m.no;
    rec["host"] = m.host;
    rec["ipno"] = m.ipno;
    rec["ip"] = m.ip;
    rec["fixed"] = m.fixed;
    if (m.g) rec["g"] = *m.g;
    list.push_back(std::move(rec));
  }
  base::ordered_json body;
  body["code"] = code;
  body["machines"] = std::move(list);
  body["ver"] = base::kVersion;
  return base::dumpJson(body);
}

bool sendBatch(net::HttpClient& client, BeatTable& table, std::string_view fileCode, std::stop_token stop) {
  auto batch = table.takeFresh();
  if (batch.code.empty() || batch.machines.empty()) return false;
  std::string code = chooseCafeCode(fileCode, base::trim(batch.code));
  if (code.empty()) return false;
  auto req = net::jsonPost(shell::cloudUrl("/c/batch"), batchBody(code, batch.machines),
                           std::chrono::duration_cast<std::chrono::milliseconds>(kBatchTimeout));
  req.maxBody = 64 * 1024;
  req.stop = stop;
  auto resp = client.send(req);
  if (!resp) return true;  // unreachable: the next batch re-sends every fresh seat
  if (resp->status != 200) base::diagf("汇总上报返回 {}", resp->status);
  return true;
}

void batchLoop(std::stop_token stop) {
  auto client = net::makeHttpClient();
  auto next = base::SteadyClock::now() + kBatchEvery;
  while (base::sleepUntil(stop, next)) {
    base::runGuarded("心跳汇总", [&] { sendBatch(*client, beatTable(), readCafeCodeFile(shell::dataDir()), stop); });
    // Like a ticker: a slow batch swallows the ticks it overran.
    auto now = base::SteadyClock::now();
    while (next <= now) next += kBatchEvery;
  }
}

}  // namespace counter
