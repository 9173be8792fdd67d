#include "ha/ws.h"

#include <fmt/format.h>

#include "net/ws_client.h"

namespace ha {

namespace {

struct Reply {
  std::int64_t id = 0;
  std::string type;
  bool success = false;
  std::string result = "null";
  std::string event = "null";
  std::string code, message;
};

base::Result<Reply> readReply(net::WsClient& c) {
  auto text = c.readMessage();
  if (!text) return std::unexpected(text.error());
  auto j = base::parseJson(*text);
  if (!j || !j->is_object()) return base::fail("Home Assistant 消息无法解析", base::ErrKind::Decode);
  Reply r;
  base::take(*j, "id", r.id);
  base::take(*j, "type", r.type);
  base::take(*j, "success", r.success);
  if (auto it = j->find("result"); it != j->end()) r.result = base::dumpJson(*it);
  if (auto it = j->find("event"); it != j->end()) r.event = base::dumpJson(*it);
  if (auto it = j->find("error"); it != j->end() && it->is_object()) {
    base::take(*it, "code", r.code);
    base::take(*it, "message", r.message);
  }
  return r;
}

}  // namespace

base::Result<std::string> wsCommand(const std::string& base, const std::string& token, base::json command,
                                    bool subscribe, std::stop_token stop, std::chrono::milliseconds timeout) {
  std::string url = base;
  if (url.starts_with("http://")) url.replace(0, 7, "ws://");
  url += "/api/websocket";
  auto c = net::WsClient::dial(url, {.timeout = timeout, .maxMessage = kMaxWsMessage, .stop = stop});
  if (!c) return std::unexpected(c.error());

  auto hello = readReply(**c);
  if (!hello || hello->type != "auth_required")
    return base::fail(fmt::format("Home Assistant 没有要求认证：{}", hello ? "<nil>" : hello.error().message));

  base::json auth = {{"type", "auth"}, {"access_token", token}};
  if (auto s = (*c)->sendText(base::dumpJson(auth)); !s) return std::unexpected(s.error());
  auto authed = readReply(**c);
  if (!authed) return std::unexpected(authed.error());
  if (authed->type != "auth_ok") return base::fail("Home Assistant 认证失败");

  if (!command.is_object()) command = base::json::object();
  command["id"] = 1;
  if (auto s = (*c)->sendText(base::dumpJson(command)); !s) return std::unexpected(s.error());
  while (true) {
    auto r = readReply(**c);
    if (!r) return std::unexpected(r.error());
    if (r->id != 1) continue;
    if (r->type == "result") {
      if (!r->success) return base::fail(fmt::format("Home Assistant：{} {}", r->code, r->message));
      if (!subscribe) return r->result;
    } else if (r->type == "event" && subscribe) {
      return r->event;
    }
  }
}

}  // namespace ha
