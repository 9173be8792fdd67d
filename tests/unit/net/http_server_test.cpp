#include "net/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "net/runtime.h"
#include "net/wire_client.h"
#include "test_env.h"

namespace net {
namespace {

using namespace std::chrono_literals;

// Echoes what the handler saw: method, path, query, peer and body.
void echo(const ServerRequest& req, ServerResponse& resp) {
  resp.send(200, "text/plain",
            req.method + " " + req.path + " ?" + req.query + " from " + req.peer +
                (req.peerLoopback ? " (loopback)" : "") + " [" + req.body + "]");
}

class ServerTest : public ::testing::Test {
 protected:
  Runtime rt{2};
  std::unique_ptr<HttpServer> server;

  void start(Router router, ServerOptions opts = {}) {
    opts.port = 0;
    opts.loopbackOnly = true;
    auto s = HttpServer::start(rt.context(), opts, std::move(router));
    ASSERT_TRUE(s) << s.error().message;
    server = std::move(*s);
  }
  std::uint16_t port() const { return server->port(); }

  std::string exchange(std::string_view request) {
    testwire::Conn c(port());
    EXPECT_TRUE(c.connected());
    c.send(request);
    return c.readReply().value_or("<no reply>");
  }

  static std::string bodyOf(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }
};

Router echoRouter() {
  Router r;
  r.exact("/exact", echo).prefix("/files/", echo, 16);
  return r;
}

TEST_F(ServerTest, RoutesByExactPathOrPrefixWithAnyMethod) {
  start(echoRouter());
  struct Case {
    std::string request;
    std::string statusLine;
    std::string body;  // empty: not checked
  } cases[] = {
      {"GET /exact HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "GET /exact ? from 127.0.0.1 (loopback) []"},
      {"BREW /exact?a=1&b=%41 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 200 OK",
       "BREW /exact ?a=1&b=%41 from 127.0.0.1 (loopback) [abc]"},
      {"GET /exact/more HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "not found\n"},
      {"GET /files/a%20b.jpg HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "GET /files/a b.jpg ? from 127.0.0.1 (loopback) []"},
      {"GET /files HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
      {"GET http://bar:17654/exact?x HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK",
       "GET /exact ?x from 127.0.0.1 (loopback) []"},
      {"GET /ex%61ct HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", ""},
      {"GET /files/%00 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"GET /files/%zz HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
  };
  for (const auto& c : cases) {
    std::string reply = exchange(c.request);
    EXPECT_TRUE(reply.starts_with(c.statusLine + "\r\n")) << c.request << "\n" << reply;
    if (!c.body.empty()) EXPECT_EQ(bodyOf(reply), c.body) << c.request;
  }
}

TEST_F(ServerTest, KeepAliveAndPipelinedRequestsShareOneConnection) {
  start(echoRouter());
  testwire::Conn c(port());
  c.send("GET /exact?1 HTTP/1.1\r\n\r\n");
  auto r1 = c.readReply();
  ASSERT_TRUE(r1);
  EXPECT_EQ(bodyOf(*r1), "GET /exact ?1 from 127.0.0.1 (loopback) []");
  // Two at once, then one asking to close.
  c.send("POST /exact?2 HTTP/1.1\r\nContent-Length: 2\r\n\r\nhiGET /exact?3 HTTP/1.1\r\nConnection: close\r\n\r\n");
  auto r2 = c.readReply(), r3 = c.readReply();
  ASSERT_TRUE(r2 && r3);
  EXPECT_EQ(bodyOf(*r2), "POST /exact ?2 from 127.0.0.1 (loopback) [hi]");
  EXPECT_NE(r3->find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(ServerTest, Http10ClosesUnlessAskedToKeepAlive) {
  start(echoRouter());
  testwire::Conn plain(port());
  plain.send("GET /exact HTTP/1.0\r\n\r\n");
  auto r1 = plain.readReply();
  ASSERT_TRUE(r1);
  EXPECT_NE(r1->find("Connection: close\r\n"), std::string::npos) << *r1;
  EXPECT_TRUE(plain.closedByPeer());

  testwire::Conn kept(port());
  for (int i = 0; i < 2; ++i) {
    kept.send("GET /exact HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = kept.readReply();
    ASSERT_TRUE(r) << i;
    EXPECT_NE(r->find("Connection: keep-alive\r\n"), std::string::npos) << *r;
  }
}

TEST_F(ServerTest, ConnectionsAreServedOnEveryRuntimeThread) {
  std::mutex mu;
  std::set<std::thread::id> threads;
  Router r;
  r.exact("/who", [&](const ServerRequest&, ServerResponse& resp) {
    {
      std::lock_guard lk(mu);
      threads.insert(std::this_thread::get_id());
    }
    resp.send(200, "text/plain", "ok");
  });
  start(std::move(r));
  // Open together, so each is placed while the others are still served.
  testwire::Conn a(port()), b(port()), c(port()), d(port());
  for (auto* conn : {&a, &b, &c, &d}) {
    conn->send("GET /who HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(conn->readReply());
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(threads.size(), 2u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST_F(ServerTest, AReplyTheClientDoesNotTakeEndsAfterTheStallLimit) {
  auto big = std::make_shared<const std::string>(32 * 1024 * 1024, 'B');  // more than both socket buffers
  Router r;
  r.exact("/big", [&](const ServerRequest&, ServerResponse& resp) { resp.setShared(big); });
  start(std::move(r), {.writeStallTimeout = 300ms});
  asio::io_context io;
  asio::ip::tcp::socket reader(io);
  reader.open(asio::ip::tcp::v4());
  reader.set_option(asio::socket_base::receive_buffer_size(4096));
  reader.connect({asio::ip::address_v4::loopback(), port()});
  asio::write(reader, asio::buffer(std::string_view("GET /big HTTP/1.1\r\n\r\n")));
  for (int i = 0; i < 100 && server->connections() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server->connections(), 1u);
  // Never read: the server gives up on its own (the bound is far above the limit).
  for (int i = 0; i < 500 && server->connections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server->connections(), 0u);
}

TEST_F(ServerTest, BodyOverTheRouteCapIsRefusedAndTheConnectionClosed) {
  start(echoRouter());  // "/files/" takes at most 16 bytes
  struct Case {
    const char* what;
    std::string request;
    std::string statusLine;
  } cases[] = {
      {"at the cap", "PUT /files/x HTTP/1.1\r\nContent-Length: 16\r\n\r\n" + std::string(16, 'a'), "HTTP/1.1 200 OK"},
      {"announced over", "PUT /files/x HTTP/1.1\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'a'),
       "HTTP/1.1 413 Payload Too Large"},
      {"chunked over",
       "PUT /files/x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + std::string(16, 'a') +
           "\r\n1\r\nb\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"absurd length", "PUT /files/x HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    testwire::Conn conn(port());
    conn.send(c.request);
    auto reply = conn.readReply();
    ASSERT_TRUE(reply) << c.what;
    EXPECT_TRUE(reply->starts_with(c.statusLine + "\r\n")) << c.what << "\n" << *reply;
    if (c.statusLine != "HTTP/1.1 200 OK") EXPECT_TRUE(conn.closedByPeer()) << c.what;
  }
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  start(echoRouter());
  testwire::Conn c(port());
  c.send("POST /exact HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto interim = c.readReply(true);
  ASSERT_TRUE(interim);
  EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("data");
  auto reply = c.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(bodyOf(*reply), "POST /exact ? from 127.0.0.1 (loopback) [data]");

  // Over the cap: refused at once, no "100 Continue", the body is never sent.
  testwire::Conn big(port());
  big.send("POST /files/x HTTP/1.1\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n");
  auto refused = big.readReply();
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with("HTTP/1.1 413 "));
}

TEST_F(ServerTest, OversizedHeadersAndGarbageAreRefusedAndServingGoesOn) {
  start(echoRouter(), {.maxHeaderBytes = 1024});
  std::string bigHeader = "GET /exact HTTP/1.1\r\nX-Pad: " + std::string(2000, 'p') + "\r\n\r\n";
  EXPECT_TRUE(exchange(bigHeader).starts_with("HTTP/1.1 431 "));
  std::string garbage;
  for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>((i * 7919) & 0xFF));
  for (const std::string& junk : {garbage, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
                                  std::string("GET / HTTP/9.9\r\n\r\n"), std::string("\r\n\r\n\r\n")}) {
    testwire::Conn c(port());
    c.send(junk);
    std::string answer = c.readAll();  // ends: the server hangs up
    EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 400 ")) << answer;
  }
  EXPECT_TRUE(exchange("GET /exact HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(ServerTest, SlowRequestsAndIdleConnectionsAreDropped) {
  start(echoRouter(), {.headerTimeout = 300ms, .idleTimeout = 300ms, .bodyTimeout = 300ms});
  testwire::Conn slowHead(port()), slowBody(port()), idle(port());
  slowHead.send("GET /exact HTTP/1.1\r\nX-Slow: ");
  slowBody.send("POST /exact HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  idle.send("GET /exact HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(idle.readReply());
  // Each is closed by the server (the client's own limit is 5 s).
  EXPECT_TRUE(slowHead.closedByPeer());
  EXPECT_TRUE(slowBody.closedByPeer());
  EXPECT_TRUE(idle.closedByPeer());
  EXPECT_TRUE(exchange("GET /exact HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
}

class CountingSource final : public BodySource {
 public:
  explicit CountingSource(std::size_t total, std::atomic<bool>* destroyed) : left_(total), destroyed_(destroyed) {}
  ~CountingSource() override { *destroyed_ = true; }
  base::Result<std::size_t> read(std::span<char> out) override {
    std::size_t n = std::min(out.size(), left_);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (sent_ + i) % 26);
    sent_ += n;
    left_ -= n;
    return n;
  }

 private:
  std::size_t left_, sent_ = 0;
  std::atomic<bool>* destroyed_;
};

TEST_F(ServerTest, SharedAndStreamedBodiesAndHead) {
  auto shared = std::make_shared<const std::string>(300000, 'S');  // more than one write slice
  std::atomic<bool> destroyed = false;
  testenv::TempDir dir;
  { std::ofstream(dir / "f.bin", std::ios::binary) << "0123456789"; }
  Router r;
  r.exact("/shared", [&](const ServerRequest&, ServerResponse& resp) { resp.setShared(shared); });
  r.exact("/stream", [&](const ServerRequest&, ServerResponse& resp) {
    resp.setStream(std::make_unique<CountingSource>(200000, &destroyed), 200000);
  });
  r.exact("/short", [&](const ServerRequest&, ServerResponse& resp) {
    resp.setStream(std::make_unique<CountingSource>(10, &destroyed), 20);  // promises more than it has
  });
  r.exact("/file", [&](const ServerRequest&, ServerResponse& resp) {
    auto body = fileBody(dir / "f.bin", 2, 5);
    ASSERT_TRUE(body);
    resp.status = 206;
    resp.setStream(std::move(*body), 5);
  });
  start(std::move(r));

  std::string s = exchange("GET /shared HTTP/1.1\r\n\r\n");
  EXPECT_NE(s.find("Content-Length: 300000\r\n"), std::string::npos);
  EXPECT_EQ(bodyOf(s), *shared);

  std::string st = exchange("GET /stream HTTP/1.1\r\n\r\n");
  std::string body = bodyOf(st);
  ASSERT_EQ(body.size(), 200000u);
  EXPECT_EQ(body.substr(199990), "yzabcdefgh");  // 199990 % 26 == 24: 'y'
  // The source goes once the reply is done (the server may finish just after the client).
  for (int i = 0; i < 200 && !destroyed; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(destroyed);

  EXPECT_EQ(bodyOf(exchange("GET /file HTTP/1.1\r\n\r\n")), "23456");

  testwire::Conn head(port());
  head.send("HEAD /shared HTTP/1.1\r\n\r\nGET /exact-missing HTTP/1.1\r\n\r\n");
  auto h = head.readReply(true);
  ASSERT_TRUE(h);
  EXPECT_NE(h->find("Content-Length: 300000\r\n"), std::string::npos);
  auto next = head.readReply();  // the next reply follows right away: no body was sent
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->starts_with("HTTP/1.1 404 "));

  // A source that runs dry before its announced length ends the connection.
  testwire::Conn shortConn(port());
  shortConn.send("GET /short HTTP/1.1\r\n\r\n");
  std::string partial = shortConn.readAll();
  EXPECT_EQ(bodyOf(partial).size(), 10u);
}

TEST_F(ServerTest, HandlerFaultGivesServerErrorAndServingGoesOn) {
  Router r;
  r.exact("/boom", [](const ServerRequest&, ServerResponse& resp) {
    resp.setHeader("X-Half", "done");
    throw std::runtime_error("bad\r\ninput");
  });
  r.exact("/ok", echo);
  start(std::move(r));
  std::string boom = exchange("GET /boom HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(boom.starts_with("HTTP/1.1 500 ")) << boom;
  EXPECT_EQ(boom.find("X-Half"), std::string::npos);
  EXPECT_TRUE(exchange("GET /ok HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 "));
}

TEST_F(ServerTest, AFaultWhileAcceptingOneConnectionDoesNotStopTheAccepting) {
  std::atomic<int> accepted{0};
  ServerOptions opts;
  opts.name = "测试服务";
  opts.onAccepted = [&] {
    if (++accepted == 1) throw std::runtime_error("no memory\nforged line");
  };
  start(echoRouter(), opts);
  testing::internal::CaptureStderr();
  {
    testwire::Conn first(port());
    EXPECT_FALSE(first.readReply()) << "the faulty connection is dropped, not served";
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("测试服务：接受连接出错：no memory\\nforged line"), std::string::npos) << err;
  EXPECT_TRUE(exchange("GET /exact HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 "));
  EXPECT_EQ(accepted, 2);
}

TEST_F(ServerTest, PortInUseIsAnErrorValue) {
  start(echoRouter());
  auto second = HttpServer::start(rt.context(), {.port = port(), .loopbackOnly = true}, echoRouter());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message.find(std::to_string(port())), std::string::npos);
  EXPECT_TRUE(exchange("GET /exact HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 "));
}

TEST_F(ServerTest, StopClosesListenerAndConnectionsAndThePortCanBeTakenAgain) {
  start(echoRouter());
  std::uint16_t p = port();
  testwire::Conn open(p), partial(p);
  open.send("GET /exact HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(open.readReply());
  partial.send("GET /exa");
  for (int i = 0; i < 100 && server->connections() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server->connections(), 2u);
  server->stop();
  EXPECT_EQ(server->connections(), 0u);  // stop waits for the request tasks
  EXPECT_TRUE(open.closedByPeer());
  EXPECT_TRUE(partial.closedByPeer());
  EXPECT_FALSE(testwire::Conn(p).connected());
  auto again = HttpServer::start(rt.context(), {.port = p, .loopbackOnly = true}, echoRouter());
  ASSERT_TRUE(again) << again.error().message;
}

TEST_F(ServerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  start(echoRouter(), {.maxConnections = 2});
  testwire::Conn a(port()), b(port());
  a.send("GET /exa");
  b.send("GET /exa");
  for (int i = 0; i < 100 && server->connections() < 2; ++i) std::this_thread::sleep_for(10ms);
  testwire::Conn c(port());
  EXPECT_TRUE(c.closedByPeer());
  a.send("ct HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(a.readReply());
}

TEST(ServerWire, TargetsDecodeOrFail) {
  struct Case {
    std::string target;
    bool ok;
    std::string path, query;
  } cases[] = {
      {"/a/b?x=1&y=%20", true, "/a/b", "x=1&y=%20"},
      {"/a%2Fb%E4%B8%AD", true, "/a/b\xE4\xB8\xAD", ""},
      {"/a+b", true, "/a+b", ""},
      {"https://h:1/p?q#frag", true, "/p", "q"},
      {"http://h", true, "/", ""},
      {"/p#frag", true, "/p", ""},
      {"/%", false, "", ""},
      {"/%4", false, "", ""},
      {"/%g0", false, "", ""},
      {"/a%00b", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string path, query;
    auto s = splitTarget(c.target, path, query);
    EXPECT_EQ(bool(s), c.ok) << c.target;
    if (c.ok) {
      EXPECT_EQ(path, c.path) << c.target;
      EXPECT_EQ(query, c.query) << c.target;
    }
  }
}

TEST(ServerWire, HeadOfRepliesAndRawRequests) {
  ServerResponse r;
  r.send(200, "text/plain", "hello");
  r.headers.push_back({"Content-Length", "999"});         // the server's own length wins
  r.headers.push_back({"X-Evil", "a\r\nSet-Cookie: x"});  // never splits into two lines
  EXPECT_EQ(serializeHead(r, true),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Evil: aSet-Cookie: x\r\n"
            "Content-Length: 5\r\n\r\n");
  EXPECT_EQ(serializeHead(r, false).substr(serializeHead(r, false).size() - 21), "Connection: close\r\n\r\n");
  ServerResponse none;
  none.status = 304;
  EXPECT_EQ(serializeHead(none, true, true), "HTTP/1.1 304 Not Modified\r\nConnection: keep-alive\r\n\r\n");

  auto req =
      parseRawRequest("POST /beat?no=1 HTTP/1.1\r\nContent-Type: a/b\r\nContent-Length: 4\r\n\r\nno=2", 8192, 64);
  ASSERT_TRUE(req) << req.error().message;
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->path, "/beat");
  EXPECT_EQ(req->query, "no=1");
  EXPECT_EQ(req->header("content-type").value_or(""), "a/b");
  EXPECT_EQ(req->body, "no=2");
  EXPECT_FALSE(parseRawRequest("POST /beat HTTP/1.1\r\nContent-Length: 65\r\n\r\n" + std::string(65, 'x'), 8192, 64));
  EXPECT_FALSE(parseRawRequest("POST /beat HTTP/1.1\r\nContent-Length: 4\r\n\r\nno", 8192, 64));
  EXPECT_FALSE(parseRawRequest("\x01\x02\x03 junk", 8192, 64));
}

TEST(ServerWire, RawRequestFramingIsStrict) {
  const std::string post = "POST /p HTTP/1.1\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
    std::string body;
  } cases[] = {
      {"chunked, with an extension and a trailer",
       post + "Transfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\n\r\n", true, "abcde"},
      {"chunked in capitals", post + "Transfer-Encoding: Chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n", true,
       "0123456789"},
      {"the same length twice", post + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nab", true, "ab"},
      {"no length: no body", "GET /p HTTP/1.1\r\n\r\nGET /q HTTP/1.1\r\n\r\n", true, ""},
      {"length and chunked at once", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false,
       ""},
      {"two different lengths", post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", false, ""},
      {"a signed length", post + "Content-Length: +2\r\n\r\nab", false, ""},
      {"a coding other than chunked", post + "Transfer-Encoding: gzip\r\n\r\nab", false, ""},
      {"chunked not last", post + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", false, ""},
      {"a chunk size that is not hex", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", false, ""},
      {"chunk data running past its size", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n", false,
       ""},
      {"chunks over the cap",
       post + "Transfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'a') + "\r\n1\r\nb\r\n0\r\n\r\n", false, ""},
      {"a folded header line", "GET /p HTTP/1.1\r\nX-A: 1\r\n 2\r\n\r\n", false, ""},
      {"a blank before the colon", "GET /p HTTP/1.1\r\nHost : x\r\n\r\n", false, ""},
      {"a control character in a value", "GET /p HTTP/1.1\r\nX-A: a\x01b\r\n\r\n", false, ""},
      {"HTTP/2.0", "GET /p HTTP/2.0\r\n\r\n", false, ""},
      {"two blanks in the request line", "GET  /p HTTP/1.1\r\n\r\n", false, ""},
      {"bare line feeds", "GET /p HTTP/1.1\nHost: x\n\n", false, ""},
  };
  for (const auto& c : cases) {
    auto req = parseRawRequest(c.bytes, 8192, 64);
    EXPECT_EQ(bool(req), c.ok) << c.what;
    if (req && c.ok) EXPECT_EQ(req->body, c.body) << c.what;
  }

  // Header names as sent, values without the blanks around them; the head
  // limit counts the request line too.
  auto req = parseRawRequest("GET /p HTTP/1.1\r\nX-Mixed-Case: \t spaced value \r\n\r\n", 8192, 64);
  ASSERT_TRUE(req);
  ASSERT_EQ(req->headers.size(), 1u);
  EXPECT_EQ(req->headers[0].name, "X-Mixed-Case");
  EXPECT_EQ(req->headers[0].value, "spaced value");
  EXPECT_FALSE(parseRawRequest("GET /" + std::string(100, 'a') + " HTTP/1.1\r\n\r\n", 64, 64));
}

}  // namespace
}  // namespace net
