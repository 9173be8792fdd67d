// The WebSocket client against a scripted server that writes frames byte by
// byte (fragments, pings, oversize lengths, silence), and Home Assistant's
// one-command exchange on top of it.
#include "net/ws_client.h"

#include "base/asio.h"  // first: Boost 1.74 needs <utility> before its awaitable header

#include <boost/beast/websocket/detail/hybi13.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "ha/ws.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

struct Frame {
  int opcode = 0;
  bool fin = true;
  std::string payload;
};

// One connection of a scripted server, driven by blocking calls on its own
// thread.
class Peer {
 public:
  explicit Peer(tcp::socket s) : s_(std::move(s)) {}

  // The request head; answers 101 with the right accept value unless told.
  std::string handshake(int status = 101, bool rightAccept = true) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && asio::read(s_, asio::buffer(&c, 1)) == 1) head += c;
    std::string key;
    for (auto line : base::split(head, '\n')) {
      std::string l = base::trim(line);
      if (base::toLowerAscii(l).starts_with("sec-websocket-key:")) key = base::trim(l.substr(18));
    }
    boost::beast::websocket::detail::sec_ws_accept_type accept;
    boost::beast::websocket::detail::make_sec_ws_accept(accept, key);
    std::string reply = "HTTP/1.1 " + std::to_string(status) + (status == 101 ? " Switching Protocols" : " Nope") +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                        (rightAccept ? std::string(accept.data(), accept.size()) : std::string("d3JvbmcgYWNjZXB0IHZhbHVl")) +
                        "\r\nContent-Length: 0\r\n\r\n";
    send(reply);
    return head;
  }
  void send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(s_, asio::buffer(bytes.data(), bytes.size()), ec);
  }
  // A server frame (never masked); `announced` overrides the length field.
  void frame(int opcode, std::string_view payload, bool fin = true, std::optional<std::uint64_t> announced = {}) {
    std::uint64_t n = announced.value_or(payload.size());
    std::string h;
    h += static_cast<char>((fin ? 0x80 : 0) | opcode);
    if (n < 126) {
      h += static_cast<char>(n);
    } else if (n <= 0xFFFF) {
      h += static_cast<char>(126);
      h += static_cast<char>(n >> 8);
      h += static_cast<char>(n & 0xFF);
    } else {
      h += static_cast<char>(127);
      for (int i = 7; i >= 0; --i) h += static_cast<char>((n >> (8 * i)) & 0xFF);
    }
    send(h);
    send(payload);
  }
  void text(std::string_view payload) { frame(1, payload); }
  // A client frame: always masked.
  std::optional<Frame> read() {
    boost::system::error_code ec;
    unsigned char h[2];
    if (asio::read(s_, asio::buffer(h), ec) != 2) return std::nullopt;
    Frame f{h[0] & 0x0F, (h[0] & 0x80) != 0, {}};
    std::uint64_t n = h[1] & 0x7F;
    int extra = n == 126 ? 2 : n == 127 ? 8 : 0;
    if (extra) {
      unsigned char ext[8];
      asio::read(s_, asio::buffer(ext, extra), ec);
      n = 0;
      for (int i = 0; i < extra; ++i) n = n << 8 | ext[i];
    }
    unsigned char mask[4] = {0, 0, 0, 0};
    masked = (h[1] & 0x80) != 0;
    if (masked) asio::read(s_, asio::buffer(mask), ec);
    f.payload.resize(n);
    asio::read(s_, asio::buffer(f.payload), ec);
    for (std::size_t i = 0; i < n; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ mask[i % 4]);
    return f;
  }
  // Waits until the client closes its end (so the test does not close first).
  void drain() {
    char buf[256];
    boost::system::error_code ec;
    while (s_.read_some(asio::buffer(buf), ec) > 0) {
    }
  }
  bool masked = false;

 private:
  tcp::socket s_;
};

class Server {
 public:
  explicit Server(std::function<void(Peer&)> script) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, script = std::move(script)] {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) return;
      Peer p(std::move(s));
      script(p);
    });
  }
  ~Server() { join(); }
  void join() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    if (thread_.joinable()) thread_.join();
  }
  std::string url(std::string_view path = "/api/websocket") const {
    return "ws://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  unsigned short port = 0;

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST(WsClient, HandshakeLinesAndItsFailures) {
  std::string head;
  {
    Server srv([&](Peer& p) {
      head = p.handshake();
      p.drain();
    });
    auto c = WsClient::dial(srv.url("/api/websocket?x=1"), {});
    ASSERT_TRUE(c) << c.error().message;
    (*c)->close();
  }
  auto lines = base::split(head, '\n');
  EXPECT_EQ(base::trim(lines.at(0)), "GET /api/websocket?x=1 HTTP/1.1");
  std::string lower = base::toLowerAscii(head);
  for (const char* want : {"upgrade: websocket", "connection: upgrade", "sec-websocket-version: 13", "sec-websocket-key: "})
    EXPECT_NE(lower.find(want), std::string::npos) << want << "\n" << head;
  EXPECT_EQ(lower.find("user-agent"), std::string::npos) << head;
  EXPECT_EQ(lower.find("extensions"), std::string::npos) << head;

  {
    // The connection ends before any reply: no status was ever seen.
    Server srv([](Peer&) {});  // accepted, then closed
    auto c = WsClient::dial(srv.url(), {.timeout = 5s});
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().message.starts_with("WebSocket 握手失败：")) << c.error().message;
    EXPECT_EQ(c.error().kind, base::ErrKind::Transport);
  }
  for (auto [status, right] : {std::pair{101, false}, std::pair{403, true}, std::pair{200, true}}) {
    Server srv([&, status, right](Peer& p) {
      p.handshake(status, right);
      p.drain();
    });
    auto c = WsClient::dial(srv.url(), {});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, "WebSocket 握手失败（HTTP " + std::to_string(status) + "）");
  }
}

TEST(WsClient, FragmentsJoinPingsAreAnsweredAndCapsHold) {
  std::optional<Frame> pong;
  bool masked = false;
  {
    Server srv([&](Peer& p) {
      p.handshake();
      p.frame(1, "{\"a\":", false);
      p.frame(0, "[1,2", false);
      p.frame(9, "are you there");
      p.frame(0, "]}", true);
      pong = p.read();
      masked = p.masked;
      p.drain();
    });
    auto c = WsClient::dial(srv.url(), {});
    ASSERT_TRUE(c);
    auto m = (*c)->readMessage();
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(*m, "{\"a\":[1,2]}");
    (*c)->close();
  }
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 10);
  EXPECT_EQ(pong->payload, "are you there");
  EXPECT_TRUE(masked) << "a client's frames are masked";

  struct Case {
    const char* what;
    std::function<void(Peer&)> frames;
  } cases[] = {
      {"one frame announcing 8 MiB + 1", [](Peer& p) { p.frame(2, "", true, (8u << 20) + 1); }},
      {"two frames of 5 MiB",
       [](Peer& p) {
         p.frame(1, std::string(5 << 20, 'x'), false);
         p.frame(0, "", true, 5u << 20);
       }},
      {"a length with its top bit set", [](Peer& p) { p.frame(1, "", true, std::uint64_t{1} << 63); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::optional<Frame> closing;
    Server srv([&](Peer& p) {
      p.handshake();
      k.frames(p);
      // The client's close frame; the server then stays (the client must
      // not wait for it to leave).
      closing = p.read();
      p.drain();
    });
    auto c = WsClient::dial(srv.url(), {});
    ASSERT_TRUE(c);
    auto m = (*c)->readMessage();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, "消息太大");
    (*c)->close();
    srv.join();
    ASSERT_TRUE(closing);
    EXPECT_EQ(closing->opcode, 8);
    EXPECT_EQ(closing->payload.substr(0, 2), std::string("\x03\xf1", 2)) << "1009: message too big";
  }
}

TEST(WsClient, CloseSilenceAndStop) {
  {
    Server srv([](Peer& p) {
      p.handshake();
      p.frame(8, std::string("\x03\xe8", 2));
      p.drain();
    });
    auto c = WsClient::dial(srv.url(), {});
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->readMessage().error().message, "连接被关闭");
  }
  {
    // Accepted, answered, then silence: the deadline of the whole exchange.
    Server srv([](Peer& p) {
      p.handshake();
      p.drain();
    });
    auto c = WsClient::dial(srv.url(), {.timeout = 300ms});
    ASSERT_TRUE(c);
    auto m = (*c)->readMessage();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, base::ErrKind::Timeout);
  }
  {
    // A handshake that never comes back.
    Server srv([](Peer& p) { p.drain(); });
    auto c = WsClient::dial(srv.url(), {.timeout = 300ms});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, base::ErrKind::Timeout);
  }
  {
    std::stop_source stop;
    Server srv([](Peer& p) {
      p.handshake();
      p.drain();
    });
    auto c = WsClient::dial(srv.url(), {.timeout = 60s, .stop = stop.get_token()});
    ASSERT_TRUE(c);
    std::thread t([&] {
      std::this_thread::sleep_for(100ms);
      stop.request_stop();
    });
    auto m = (*c)->readMessage();
    t.join();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, base::ErrKind::Cancelled);
  }
}

// ---- Home Assistant's one-command exchange --------------------------------------------

// The server side of the dialogue up to the command; returns the command.
base::json authed(Peer& p, const char* authReply = R"({"type":"auth_ok","ha_version":"2026.11.2"})") {
  p.handshake();
  p.text(R"({"type":"auth_required","ha_version":"2026.11.2"})");
  auto auth = p.read();
  EXPECT_TRUE(auth);
  EXPECT_EQ(auth ? auth->payload : "", R"({"access_token":"tok","type":"auth"})");
  p.text(authReply);
  auto cmd = p.read();
  return cmd ? base::parseJson(cmd->payload).value_or(base::json()) : base::json();
}

TEST(HaWs, OneCommandPerConnection) {
  struct Case {
    const char* what;
    bool subscribe;
    std::function<void(Peer&)> script;
    std::string want, error;
  } cases[] = {
      {"the result, after other ids and messages", false,
       [](Peer& p) {
         auto cmd = authed(p);
         EXPECT_EQ(base::dumpJson(cmd), R"({"currency":"CNY","id":1,"type":"config/core/update"})");
         p.text(R"({"id":2,"type":"result","success":true,"result":"not mine"})");
         p.text(R"({"id":1,"type":"event","event":{"x":1}})");
         p.text(R"({"id":1,"type":"result","success":true,"result":{"ok":[1]}})");
       },
       R"({"ok":[1]})", ""},
      {"a null result", false,
       [](Peer& p) {
         authed(p);
         p.text(R"({"id":1,"type":"result","success":true,"result":null})");
       },
       "null", ""},
      {"subscribed: the first event after the result", true,
       [](Peer& p) {
         authed(p);
         p.text(R"({"id":1,"type":"result","success":true,"result":null})");
         p.text(R"({"id":1,"type":"event","event":[{"flow_id":"f1"}]})");
       },
       R"([{"flow_id":"f1"}])", ""},
      {"refused", false,
       [](Peer& p) {
         authed(p);
         p.text(R"({"id":1,"type":"result","success":false,"error":{"code":"invalid_format","message":"bad zone"}})");
       },
       "", "Home Assistant：invalid_format bad zone"},
      {"a wrong token", false,
       [](Peer& p) { authed(p, R"({"type":"auth_invalid","message":"Invalid access token"})"); }, "",
       "Home Assistant 认证失败"},
      {"no auth phase", false,
       [](Peer& p) {
         p.handshake();
         p.text(R"({"type":"hello"})");
       },
       "", "Home Assistant 没有要求认证：<nil>"},
      {"not JSON at first", false,
       [](Peer& p) {
         p.handshake();
         p.text("garbage");
       },
       "", "Home Assistant 没有要求认证：Home Assistant 消息无法解析"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Server srv([&](Peer& p) {
      k.script(p);
      p.drain();
    });
    base::json cmd = {{"type", "config/core/update"}, {"currency", "CNY"}};
    auto r = ha::wsCommand(srv.base(), "tok", cmd, k.subscribe, {}, 5s);
    if (k.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, k.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, k.error);
    }
  }
  // A server that authenticates and then never answers: the deadline ends it.
  Server srv([&](Peer& p) {
    authed(p);
    p.drain();
  });
  auto r = ha::wsCommand(srv.base(), "tok", {{"type", "ping"}}, false, {}, 400ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, base::ErrKind::Timeout);
}

}  // namespace
}  // namespace net
