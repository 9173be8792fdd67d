// The end-to-end tests' driver of the Home Assistant client: runs one
// operation against a server and prints the outcome as one JSON line.
//
//   hv-ha-client probe HOST
//   hv-ha-client onboard BASE USER PASSWORD
//   hv-ha-client login BASE USER PASSWORD
//   hv-ha-client request BASE METHOD PATH [BODY] [--access A] [--refresh R] [--expires-in S] [--parallel N]
//   hv-ha-client ws BASE COMMAND-JSON [--access A] [--refresh R] [--subscribe] [--timeout-ms N]
//   common: --client-id URL (default https://cloud.test/ha/)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "ha/rest.h"
#include "ha/ws.h"
#include "platform/http_client.h"

namespace {

using J = base::ordered_json;

J tokensJson(const std::optional<ha::Tokens>& t) {
  if (!t) return nullptr;
  return J{{"access", t->access}, {"refresh", t->refresh}, {"expires_in", t->expiresIn}};
}

J failure(const base::Error& e) { return J{{"ok", false}, {"error", e.message}, {"kind", static_cast<int>(e.kind)}}; }

int print(const J& j) {
  std::puts(base::dumpJson(j).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> pos;
  std::string clientId = "https://cloud.test/ha/", access, refresh;
  long expiresIn = 1800, parallel = 1, timeoutMs = 20000;
  bool subscribe = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--client-id") clientId = next();
    else if (a == "--access") access = next();
    else if (a == "--refresh") refresh = next();
    else if (a == "--expires-in") expiresIn = std::atol(next().c_str());
    else if (a == "--parallel") parallel = std::atol(next().c_str());
    else if (a == "--timeout-ms") timeoutMs = std::atol(next().c_str());
    else if (a == "--subscribe") subscribe = true;
    else pos.push_back(a);
  }
  if (pos.size() < 2) {
    std::fputs("usage: hv-ha-client probe|onboard|login|request|ws ...\n", stderr);
    return 2;
  }
  auto http = platform::makeHttpClient();
  ha::RestEnv env{http.get(), clientId, &base::systemClock(), {}};
  const std::string& op = pos[0];

  if (op == "probe") {
    auto r = ha::probe(env, pos[1]);
    if (!r) return print(failure(r.error()));
    return print(J{{"ok", true}, {"base", r->base}, {"needs_onboard", r->needsOnboard}});
  }
  if ((op == "onboard" || op == "login") && pos.size() >= 4) {
    if (op == "onboard") {
      auto r = ha::onboard(env, pos[1], pos[2], pos[3]);
      J out{{"ok", !r.error}, {"tokens", tokensJson(r.tokens)}};
      if (r.error) out["error"] = r.error->message;
      return print(out);
    }
    auto r = ha::login(env, pos[1], pos[2], pos[3]);
    if (!r) return print(failure(r.error()));
    return print(J{{"ok", true}, {"tokens", tokensJson(*r)}});
  }
  std::optional<ha::Tokens> tok;
  if (!access.empty() || !refresh.empty()) {
    // The access token's lifetime as given; none given: use the refresh first.
    tok = ha::Tokens{access, refresh, expiresIn,
                     base::systemClock().now() + std::chrono::seconds(expiresIn) - ha::kTokenMargin};
  }
  ha::Conn conn(env, pos[1], tok);
  if (op == "request" && pos.size() >= 4) {
    std::optional<std::string> body;
    if (pos.size() >= 5) body = pos[4];
    std::vector<J> results(static_cast<std::size_t>(std::max(1L, parallel)));
    std::vector<std::thread> ts;
    for (auto& slot : results)
      ts.emplace_back([&, s = &slot] {
        auto r = conn.request(pos[2], pos[3], body);
        *s = r ? J{{"ok", true}, {"body", *r}} : failure(r.error());
      });
    for (auto& t : ts) t.join();
    return print(J{{"results", results}, {"tokens", tokensJson(conn.tokens())}});
  }
  if (op == "ws" && pos.size() >= 3) {
    auto cmd = base::parseJson(pos[2]);
    if (!cmd) return print(J{{"ok", false}, {"error", "命令不是 JSON"}});
    auto token = conn.access();
    if (!token) return print(failure(token.error()));
    auto r = ha::wsCommand(conn.base(), *token, *cmd, subscribe, {}, std::chrono::milliseconds(timeoutMs));
    if (!r) return print(failure(r.error()));
    return print(J{{"ok", true}, {"result", *r}});
  }
  std::fputs("usage: hv-ha-client probe|onboard|login|request|ws ...\n", stderr);
  return 2;
}
