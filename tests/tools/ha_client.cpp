// The end-to-end tests' driver of the Home Assistant client: runs one
// operation against a server and prints the outcome as one JSON line.
//
//   hv-ha-client probe HOST
//   hv-ha-client onboard BASE USER PASSWORD
//   hv-ha-client login BASE USER PASSWORD
//   hv-ha-client request BASE METHOD PATH [BODY] [--access A] [--refresh R] [--expires-in S] [--parallel N]
//   hv-ha-client ws BASE COMMAND-JSON [--access A] [--refresh R] [--subscribe] [--timeout-ms N]
//   hv-ha-client states BASE [--access A] [--refresh R]
//   hv-ha-client seed DATADIR BASE USER PASSWORD [--refresh R] [--not-done]
//   hv-ha-client passwd DATADIR NEW      (connects by logging in with the stored password)
//   hv-ha-client show DATADIR            (the state file's members and its opened secret)
//   common: --client-id URL (default https://cloud.test/ha/)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "ha/log.h"
#include "ha/passwd.h"
#include "ha/rest.h"
#include "ha/state.h"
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
  bool subscribe = false, notDone = false;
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
    else if (a == "--not-done") notDone = true;
    else pos.push_back(a);
  }
  if (pos.size() < 2) {
    std::fputs("usage: hv-ha-client probe|onboard|login|request|ws|states|seed|passwd|show ...\n", stderr);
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
  if (op == "seed" || op == "passwd" || op == "show") {
    ha::Log log(pos[1]);
    ha::StateStore store(pos[1], [&log](const std::string& line) { log.logf("{}", line); });
    if (op == "seed" && pos.size() >= 5) {
      base::Status sealed;
      store.update([&](ha::Local& l) {
        l.done = !notDone;
        l.base = pos[2];
        l.user = pos[3];
        sealed = ha::setSecret(l, pos[4], refresh);
      });
      return print(sealed ? J{{"ok", true}} : failure(sealed.error()));
    }
    if (op == "passwd" && pos.size() >= 3) {
      ha::PasswordEnv penv{&store, &log, [&](ha::Local& l) -> base::Result<std::shared_ptr<ha::Conn>> {
                             auto cred = ha::secret(l);
                             if (!cred) return std::unexpected(cred.error());
                             auto t = ha::login(env, l.base, l.user, cred->password);
                             if (!t) return std::unexpected(t.error());
                             return std::make_shared<ha::Conn>(env, l.base, *t);
                           }};
      auto r = ha::changeStoredPassword(penv, pos[2]);
      return print(r ? J{{"ok", true}} : failure(r.error()));
    }
    if (op == "show") {
      auto l = store.load();
      J out{{"done", l.done}, {"pw_set", l.pwSet}, {"user", l.user}, {"base", l.base}};
      if (auto c = ha::secret(l))
        out["secret"] = J{{"password", c->password}, {"refresh", c->refresh}};
      else
        out["secret_error"] = c.error().message;
      return print(out);
    }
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
  if (op == "states") {
    auto r = conn.states();
    if (!r) return print(failure(r.error()));
    J list = J::array();
    for (const auto& e : *r) list.push_back(J{{"entity_id", e.id}, {"state", e.state}, {"attributes", e.attrs}});
    return print(J{{"ok", true}, {"states", list}});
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
  std::fputs("usage: hv-ha-client probe|onboard|login|request|ws|states|seed|passwd|show ...\n", stderr);
  return 2;
}
