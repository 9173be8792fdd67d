// WebSocket command round trips with the agent's Home Assistant client: each
// one opens a connection, authenticates, sends "get_config", reads its result
// and closes. Driven by ha_ws.py, which reads this process's memory between
// the steps; never point it at a real server.
//
//   bench_ha_ws BASE TOKEN
//
// Prints "ready", then answers each line on stdin with one line:
//   once    one round trip                      -> "ok" or "error <text>"
//   run N   N round trips, one after the other  -> the microseconds of each, blank-separated
//   http    one plain GET of BASE "/api/" through the platform's HTTP client,
//           as the agent's other modules do all the time -> "ok" or "error <text>"
//   module DIR  what the home-automation module does when it wakes up, with
//           its facilities kept afterwards as the idle module keeps them: the
//           state file in DIR read and saved with a sealed secret, a log
//           line, a progress change with its tooltip, the states read, the
//           version and one WebSocket command -> "ok" or "error <text>"
// and ends at the end of its input.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include <memory>
#include <optional>

#include "base/json.h"
#include "ha/log.h"
#include "ha/progress.h"
#include "ha/rest.h"
#include "ha/state.h"
#include "ha/ws.h"
#include "platform/http_client.h"

namespace {

const base::json kCommand = {{"type", "get_config"}};

bool roundTrip(const std::string& base, const std::string& token, std::string* error) {
  auto r = ha::wsCommand(base, token, kCommand, false);
  if (!r && error) *error = r.error().message;
  return r.has_value();
}

std::string plainGet(const std::string& base) {
  platform::HttpRequest req;
  req.url = base + "/api/";
  req.timeout = std::chrono::seconds(20);
  req.proxy = platform::Proxy::None;
  auto r = platform::makeHttpClient()->send(req);
  if (!r) return r.error().message;
  return r->status == 200 || r->status == 401 ? "" : "HTTP " + std::to_string(r->status);
}

// What an idle module holds between its wake-ups.
struct Module {
  std::shared_ptr<platform::HttpClient> http = platform::makeHttpClient();
  std::optional<ha::Log> log;
  std::optional<ha::StateStore> store;
  std::optional<ha::Progress> progress;
  std::optional<ha::Conn> conn;
  std::string tooltip;
};

std::string wake(Module& m, const std::string& dir, const std::string& base, const std::string& token) {
  if (!m.log) {
    m.log.emplace(dir);
    m.store.emplace(dir, [&m](const std::string& line) { m.log->logf("{}", line); });
    m.progress.emplace(ha::Progress::Hooks{.tooltip = [&m](const std::string& t) { m.tooltip = t; },
                                           .baseTooltip = "bench"});
    ha::RestEnv env{m.http.get(), "https://cloud.test/ha/", &base::systemClock(), {}};
    m.conn.emplace(env, base,
                   ha::Tokens{token, "", 1800, base::systemClock().now() + std::chrono::seconds(1800)});
  }
  base::Status sealed;
  m.store->update([&](ha::Local& l) {
    l.done = true;
    l.base = base;
    l.user = "orbix";
    sealed = ha::setSecret(l, "bench-password", "bench-refresh");
  });
  if (!sealed) return sealed.error().message;
  if (auto c = ha::secret(m.store->load()); !c) return c.error().message;
  m.log->logf("bench wake-up");
  m.progress->set("ready", "done", 100, "");
  auto states = m.conn->states();
  if (!states) return states.error().message;
  if (m.conn->version().empty()) return "no version";
  if (auto r = m.conn->ws(kCommand); !r) return r.error().message;
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_ha_ws BASE TOKEN\n");
    return 2;
  }
  const std::string base = argv[1], token = argv[2];
  std::puts("ready");
  std::fflush(stdout);
  Module module;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "http" || line.rfind("module ", 0) == 0) {
      auto error = line == "http" ? plainGet(base) : wake(module, line.substr(7), base, token);
      if (error.empty())
        std::puts("ok");
      else
        std::printf("error %s\n", error.c_str());
    } else if (line == "once") {
      std::string error;
      if (roundTrip(base, token, &error))
        std::puts("ok");
      else
        std::printf("error %s\n", error.c_str());
    } else if (line.rfind("run ", 0) == 0) {
      const long n = std::stol(line.substr(4));
      std::string out;
      for (long i = 0; i < n; ++i) {
        std::string error;
        auto start = std::chrono::steady_clock::now();
        if (!roundTrip(base, token, &error)) {
          std::printf("error %s\n", error.c_str());
          return 1;
        }
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        if (!out.empty()) out += ' ';
        out += std::to_string(us.count());
      }
      std::puts(out.c_str());
    } else {
      std::printf("error unknown request %s\n", line.c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
