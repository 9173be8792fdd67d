#include "counter/heartbeat.h"

#include "app/identity.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "base/ticker.h"
#include "net/json_call.h"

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

void handleBeat(BeatTable& table, app::CafeCode& code, const net::ServerRequest& req, net::ServerResponse& resp) {
  // Only the body counts; a body that breaks its format has no fields.
  auto form = net::parseBodyForm(req.method, req.header("Content-Type").value_or(""), req.body);
  std::optional<Beat> beat = form ? beatFromForm(*form) : std::nullopt;
  if (!beat) {
    resp.send(400, "text/plain; charset=utf-8", "no\n");
    return;
  }
  code.noteHeartbeatCode(beat->code);
  // A full table drops new seats; the seat is not told.
  (void)table.record(std::move(beat->rec));
  resp.send(200, "application/json", R"({"ok":true})");
}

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
  body["ver"] = app::kVersion;
  return base::dumpJson(body);
}

bool sendBatch(const app::Cloud& cloud, BeatTable& table, const app::CafeCode& code, std::stop_token stop) {
  auto machines = table.takeFresh();
  std::string heard = base::trim(code.heartbeatCode());
  if (heard.empty() || machines.empty() || !cloud.configured()) return false;
  std::string effective = app::chooseCafeCode(code.fileCode(), heard);
  auto req = net::jsonRequest(cloud.url("/c/batch"), batchBody(effective, machines),
                              std::chrono::duration_cast<std::chrono::milliseconds>(kBatchTimeout));
  req.maxBody = 64 * 1024;
  req.stop = stop;
  auto resp = cloud.http().send(req);
  if (!resp) return true;  // unreachable: the next batch re-sends every fresh seat
  if (resp->status != 200) base::diagf("汇总上报返回 {}", resp->status);
  return true;
}

void BatchModule::start(const app::Context& ctx) {
  // Like a ticker: a slow batch swallows the ticks it overran.
  auto ticker = std::make_shared<base::Ticker>(base::SteadyClock::now(), kBatchEvery);
  loop_ =
      net::StepLoop::start(ctx.runtime.context(), ctx.workers,
                           {.label = std::string(name()),
                            .step =
                                [ticker, seats = seats_, &cloud = ctx.cloud, &code = ctx.cafeCode, stop = ctx.stop] {
                                  ticker->poll(base::SteadyClock::now());
                                  if (!ticker->takePending()) return false;
                                  sendBatch(cloud, *seats, code, stop);
                                  return true;
                                },
                            .nextWake = [ticker] { return ticker->next(); }},
                           ctx.stop);
}

bool BatchModule::stop(base::SteadyTime deadline) {
  return !loop_ || loop_->join(deadline);
}

}  // namespace counter
