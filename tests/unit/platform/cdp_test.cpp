// The DevTools client against a scripted browser on an in-memory pipe pair:
// whatever a broken or hostile browser writes, the client must not crash,
// hang, flood the log or hand a caller somebody else's answer.
#include "platform/cdp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using base::ErrKind;
using base::json;

// Waits here only keep a broken client from hanging the run; nothing is timed.
constexpr auto kGuard = 30s;

// One direction of an in-memory pipe: what the writer puts in, the reader
// takes out in order, in reads of at most `maxRead` bytes.
class Stream {
 public:
  base::Status write(std::string_view data) {
    std::lock_guard lk(mu_);
    if (writerClosed_ || readerClosed_) return base::fail("管道已关闭", ErrKind::Io);
    if (!data.empty()) chunks_.emplace_back(data);
    cv_.notify_all();
    return base::ok();
  }

  // Blocks until there is data, the end of the stream, a cancel or a
  // failure; nullopt when `deadline` passes first.
  std::optional<base::Result<std::size_t>> read(std::span<char> buf,
                                                std::optional<std::chrono::steady_clock::time_point> deadline = {}) {
    std::unique_lock lk(mu_);
    ++blockedReaders_;
    cv_.notify_all();
    auto ready = [&] { return !chunks_.empty() || writerClosed_ || readerClosed_ || cancelled_ || failing_; };
    bool ok = true;
    if (deadline)
      ok = cv_.wait_until(lk, *deadline, ready);
    else
      cv_.wait(lk, ready);
    --blockedReaders_;
    if (!ok) return std::nullopt;
    if (failing_) return base::Result<std::size_t>(base::fail("管道读取出错", ErrKind::Io));
    if (cancelled_ || readerClosed_ || chunks_.empty()) return std::size_t{0};
    std::string& front = chunks_.front();
    std::size_t n = std::min({buf.size(), front.size() - offset_, maxRead_});
    std::memcpy(buf.data(), front.data() + offset_, n);
    offset_ += n;
    if (offset_ == front.size()) chunks_.pop_front(), offset_ = 0;
    return n;
  }

  // Waits until a reader is blocked in read(); false when the guard ran out.
  bool waitForBlockedReader() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kGuard, [&] { return blockedReaders_ > 0 && chunks_.empty(); });
  }

  void closeWriter() { flag(writerClosed_); }
  void closeReader() { flag(readerClosed_); }
  void cancel() { flag(cancelled_); }
  void failReads() { flag(failing_); }
  void limitReads(std::size_t n) {
    std::lock_guard lk(mu_);
    maxRead_ = n;
  }

 private:
  void flag(bool& f) {
    std::lock_guard lk(mu_);
    f = true;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  std::size_t offset_ = 0;
  std::size_t maxRead_ = SIZE_MAX;
  int blockedReaders_ = 0;
  bool writerClosed_ = false, readerClosed_ = false, cancelled_ = false, failing_ = false;
};

// The ends the connection holds.
class ReadEnd final : public PipeEnd {
 public:
  explicit ReadEnd(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
  base::Result<std::size_t> read(std::span<char> buf) override { return *s_->read(buf); }
  base::Status writeAll(std::string_view) override { return base::fail("只读的一端", ErrKind::Io); }
  void cancel() override { s_->cancel(); }
  void close() override { s_->closeReader(); }

 private:
  std::shared_ptr<Stream> s_;
};

class WriteEnd final : public PipeEnd {
 public:
  explicit WriteEnd(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
  base::Result<std::size_t> read(std::span<char>) override { return base::fail("只写的一端", ErrKind::Io); }
  base::Status writeAll(std::string_view data) override { return s_->write(data); }
  void cancel() override {}
  void close() override { s_->closeWriter(); }

 private:
  std::shared_ptr<Stream> s_;
};

// The browser's side: reads our commands, writes whatever the test says.
class FakeBrowser {
 public:
  std::unique_ptr<PipeEnd> toBrowser() { return std::make_unique<WriteEnd>(input_); }
  std::unique_ptr<PipeEnd> fromBrowser() { return std::make_unique<ReadEnd>(output_); }
  Stream& input() { return *input_; }
  Stream& output() { return *output_; }

  // The next whole command; nullopt (and a failure) when none comes.
  std::optional<json> nextCommand() {
    if (!fill()) {
      ADD_FAILURE() << "no command from the client";
      return std::nullopt;
    }
    auto nul = pending_.find('\0');
    auto parsed = base::parseJson(std::string_view(pending_).substr(0, nul));
    pending_.erase(0, nul + 1);
    if (!parsed || !parsed->is_object()) {
      ADD_FAILURE() << "the client sent a command that is not a JSON object";
      return std::nullopt;
    }
    return *parsed;
  }

  // Whether the client's sending end has closed with nothing left unread.
  bool inputEnded() { return !fill() && pending_.empty() && ended_; }

  void write(std::string_view raw) { ASSERT_TRUE(output_->write(raw)); }
  void send(const json& msg) { write(base::dumpJson(msg) + '\0'); }
  void closeOutput() { output_->closeWriter(); }

 private:
  // Reads until pending_ holds a whole message; false at the end of the stream.
  bool fill() {
    char buf[4096];
    while (pending_.find('\0') == std::string::npos) {
      auto n = input_->read(buf, std::chrono::steady_clock::now() + kGuard);
      if (!n || !*n || **n == 0) {
        ended_ = n && *n && **n == 0;
        return false;
      }
      pending_.append(buf, **n);
    }
    return true;
  }

  std::shared_ptr<Stream> input_ = std::make_shared<Stream>();
  std::shared_ptr<Stream> output_ = std::make_shared<Stream>();
  std::string pending_;
  bool ended_ = false;
};

// What reached the client's handlers and callbacks.
class Seen {
 public:
  CdpConnection::Handlers handlers() {
    return {.onEvent = [this](CdpEvent ev) { update([&] { events_.push_back(std::move(ev)); }); },
            .onClosed = [this] { update([&] { ++closed_; }); }};
  }

  // A callback for send() that records the reply under `tag` (and counts
  // how often it ran).
  std::function<void(CdpReply)> keep(std::string tag) {
    return [this, tag](CdpReply r) {
      update([&] {
        ++calls_[tag];
        replies_.insert_or_assign(tag, std::move(r));
      });
    };
  }

  // Each waits until what it names has happened; false when the guard ran out.
  bool waitForEvent(std::string_view method) {
    return waitFor([&] { return !events_.empty() && events_.back().method == method; });
  }
  bool waitForEvents(std::size_t n) {
    return waitFor([&] { return events_.size() >= n; });
  }
  bool waitForReply(const std::string& tag) {
    return waitFor([&] { return replies_.count(tag) > 0; });
  }
  bool waitForClosed() {
    return waitFor([&] { return closed_ > 0; });
  }

  // The events so far, handed over (a copy of a deeply nested one would
  // recurse as deep).
  std::vector<CdpEvent> takeEvents() {
    std::lock_guard lk(mu_);
    return std::exchange(events_, {});
  }
  std::optional<CdpReply> reply(const std::string& tag) {
    std::lock_guard lk(mu_);
    auto it = replies_.find(tag);
    if (it == replies_.end()) return std::nullopt;
    return it->second;
  }
  int callbackRuns(const std::string& tag) {
    std::lock_guard lk(mu_);
    return calls_[tag];
  }
  int closedRuns() {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  template <class F>
  void update(F f) {
    std::lock_guard lk(mu_);
    f();
    cv_.notify_all();
  }
  template <class P>
  bool waitFor(P pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kGuard, pred);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<CdpEvent> events_;
  std::map<std::string, CdpReply> replies_;
  std::map<std::string, int> calls_;
  int closed_ = 0;
};

// Captures standard error (the diagnostic log) for its lifetime.
class LogCapture {
 public:
  LogCapture() { testing::internal::CaptureStderr(); }
  ~LogCapture() { take(); }
  std::string take() {
    if (!taken_) text_ = testing::internal::GetCapturedStderr(), taken_ = true;
    return text_;
  }

 private:
  bool taken_ = false;
  std::string text_;
};

std::int64_t idOf(const json& cmd) {
  return cmd.at("id").get<std::int64_t>();
}

// The kind of a failed reply; nullopt for none or a success.
std::optional<ErrKind> failure(const std::optional<CdpReply>& r) {
  if (!r || *r) return std::nullopt;
  return r->error().kind;
}

TEST(CdpConnection, RepliesReachTheirCallersWhateverTheOrder) {
  FakeBrowser browser;
  Seen seen;
  CdpConnection conn(browser.toBrowser(), browser.fromBrowser(), seen.handlers());

  auto version = std::async(std::launch::async, [&] { return conn.call("Browser.getVersion"); });
  conn.send("Page.navigate", {{"url", "https://example.test/"}}, "S1", seen.keep("navigate"));
  conn.send("Nope.missing", json::object(), {}, seen.keep("missing"));

  std::map<std::string, json> cmds;
  for (int i = 0; i < 3; ++i) {
    auto c = browser.nextCommand();
    ASSERT_TRUE(c);
    cmds[c->value("method", "")] = *c;
  }
  ASSERT_EQ(cmds.size(), 3u);
  std::set<std::int64_t> ids;
  for (auto& [method, c] : cmds) {
    ASSERT_TRUE(c["id"].is_number_integer()) << method;
    ids.insert(idOf(c));
    EXPECT_TRUE(c["params"].is_object()) << method;
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(cmds["Page.navigate"]["params"], json({{"url", "https://example.test/"}}));
  EXPECT_EQ(cmds["Page.navigate"]["sessionId"], "S1");
  EXPECT_FALSE(cmds["Browser.getVersion"].contains("sessionId"));
  EXPECT_FALSE(cmds["Nope.missing"].contains("sessionId"));

  browser.send(
      {{"id", idOf(cmds["Nope.missing"])}, {"error", {{"code", -32601}, {"message", "'Nope.missing' wasn't found"}}}});
  browser.send({{"id", idOf(cmds["Page.navigate"])}, {"result", {{"frameId", "F1"}}}, {"sessionId", "S1"}});
  browser.send({{"id", idOf(cmds["Browser.getVersion"])}, {"result", {{"product", "Chrome/126.0"}}}});

  auto v = version.get();
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(*v, json({{"product", "Chrome/126.0"}}));
  ASSERT_TRUE(seen.waitForReply("navigate") && seen.waitForReply("missing"));
  auto nav = *seen.reply("navigate");
  ASSERT_TRUE(nav) << nav.error().message;
  EXPECT_EQ(*nav, json({{"frameId", "F1"}}));
  auto missing = *seen.reply("missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrKind::Status);
  EXPECT_EQ(missing.error().status, -32601);
  EXPECT_NE(missing.error().message.find("'Nope.missing' wasn't found"), std::string::npos) << missing.error().message;
}

TEST(CdpConnection, TimedOutCallIgnoresItsLateReply) {
  FakeBrowser browser;
  Seen seen;
  CdpConnection conn(browser.toBrowser(), browser.fromBrowser(), seen.handlers());

  // The browser reads nothing until the call has given up.
  auto slow = conn.call("Page.captureScreenshot", json::object(), "S1", 20ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, ErrKind::Timeout);
  auto first = browser.nextCommand();
  ASSERT_TRUE(first);

  auto next = std::async(std::launch::async, [&] { return conn.call("Runtime.evaluate"); });
  auto second = browser.nextCommand();
  ASSERT_TRUE(second);
  ASSERT_NE(idOf(*first), idOf(*second));
  browser.send({{"id", idOf(*first)}, {"result", {{"data", "late"}}}});
  browser.send({{"id", idOf(*first)}, {"result", {{"data", "later still"}}}});
  browser.send({{"id", idOf(*second)}, {"result", {{"value", 2}}}});
  auto r = next.get();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, json({{"value", 2}}));
  EXPECT_FALSE(conn.closed());
}

// Replies a caller must still get: one whose text carries a lone UTF-16
// surrogate (a page's string, escaped as the browser holds it), and one too
// long to take, which ends the wait at once instead of at the limit.
TEST(CdpConnection, ALoneSurrogateIsMendedAndAnOversizedReplyEndsItsWait) {
  FakeBrowser browser;
  Seen seen;
  CdpConnection conn(browser.toBrowser(), browser.fromBrowser(), seen.handlers());

  auto text = std::async(std::launch::async, [&] { return conn.call("Runtime.evaluate", json::object(), "S1", 60s); });
  auto c = browser.nextCommand();
  ASSERT_TRUE(c);
  browser.write("{\"id\":" + std::to_string(idOf(*c)) +
                ",\"result\":{\"value\":\"a\\ud800b\\ud83d\\ude00c\\udc00\"}}" + std::string(1, '\0'));
  auto r = text.get();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["value"], "a\xEF\xBF\xBD" "b\xF0\x9F\x98\x80" "c\xEF\xBF\xBD");

  auto big = std::async(std::launch::async, [&] { return conn.call("Page.captureScreenshot", json::object(), "S1", 60s); });
  c = browser.nextCommand();
  ASSERT_TRUE(c);
  std::string huge = "{\"id\":" + std::to_string(idOf(*c)) + ",\"result\":{\"data\":\"";
  huge.append(kCdpMaxMessage, 'A');
  huge += "\"}}";
  huge.push_back('\0');
  browser.write(huge);
  auto b = big.get();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, ErrKind::TooLarge);
  EXPECT_FALSE(conn.closed());
}

TEST(CdpConnection, EventsReachOnEventWithTheirSession) {
  struct Case {
    std::string raw;
    std::string method;
    json params;
    std::string session;
  };
  const std::vector<Case> cases = {
      {R"({"method":"Target.targetCreated","params":{"targetInfo":{"type":"page","targetId":"T1"}}})",
       "Target.targetCreated",
       {{"targetInfo", {{"type", "page"}, {"targetId", "T1"}}}},
       ""},
      {R"({"method":"Runtime.bindingCalled","params":{"name":"hv","payload":"[\"hvCode\",\"\"]"},"sessionId":"S1"})",
       "Runtime.bindingCalled",
       {{"name", "hv"}, {"payload", R"(["hvCode",""])"}},
       "S1"},
      {R"({"method":"Inspector.detached","sessionId":"S2"})", "Inspector.detached", json::object(), "S2"},
      {R"({"method":"Page.frameNavigated","params":[1,2],"sessionId":"S1"})", "Page.frameNavigated", json::object(),
       "S1"},
      {R"({"sessionId":"S1","params":{"名字":"吧台"},"method":"Page.javascriptDialogOpening"})",
       "Page.javascriptDialogOpening",
       {{"名字", "吧台"}},
       "S1"},
  };
  FakeBrowser browser;
  Seen seen;
  CdpConnection conn(browser.toBrowser(), browser.fromBrowser(), seen.handlers());
  std::string all;
  for (const auto& c : cases) all += c.raw + '\0';
  browser.write(all);
  ASSERT_TRUE(seen.waitForEvents(cases.size()));

  auto events = seen.takeEvents();
  ASSERT_EQ(events.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].raw);
    EXPECT_EQ(events[i].method, cases[i].method);
    EXPECT_EQ(events[i].params, cases[i].params);
    EXPECT_EQ(events[i].sessionId, cases[i].session);
  }
}

// A NUL-terminated message with every "$ID" replaced by `id`.
std::string frame(std::string text, std::int64_t id = 0) {
  for (auto at = text.find("$ID"); at != std::string::npos; at = text.find("$ID", at))
    text.replace(at, 3, std::to_string(id));
  return text + '\0';
}

// An event of exactly `size` bytes.
std::string eventOfSize(std::string_view method, std::size_t size) {
  std::string head = R"({"method":")" + std::string(method) + R"(","params":{"d":")", tail = R"("}})";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

TEST(CdpConnection, HostileOutputIsDroppedAndTheNextMessageStillWorks) {
  // What answers the probe, a command waiting while the bytes arrive: nothing
  // (it then gets the good reply that follows), a result or an error.
  enum class Probe { Waiting, Result, Error };
  struct Case {
    const char* name;
    std::function<std::string(std::int64_t probeId)> bytes;
    std::vector<std::string> events;  // reach onEvent, in this order
    Probe probe = Probe::Waiting;
    bool noted = true;               // a diagnostic line is written
    std::size_t maxRead = SIZE_MAX;  // bytes per read the client gets
  };
  const std::string deep(100000, '['), deepEnd(100000, ']');
  auto framing = [](std::int64_t id) {
    return frame(R"({"method":"A.first","params":{"s":"x"}})") + frame(R"({"id":$ID,"result":{"n":1}})", id) +
           frame(R"({"method":"A.second","sessionId":"S1"})");
  };
  const std::vector<Case> cases = {
      {"not JSON", [](auto) { return frame("hello browser"); }},
      {"empty message", [](auto) { return frame(""); }},
      {"JSON array", [](auto) { return frame("[1,2,3]"); }},
      {"JSON string", [](auto) { return frame(R"("Page.enable")"); }},
      {"truncated JSON", [](auto id) { return frame(R"({"id":$ID,"result":{"n":)", id); }},
      {"two values in one message", [](auto) { return frame(R"({"method":"A.b"}{"method":"C.d"})"); }},
      {"reply to an id never sent", [](auto) { return frame(R"({"id":987654321,"result":{"n":1}})"); }},
      {"id that is a string", [](auto id) { return frame(R"({"id":"$ID","result":{"n":1}})", id); }},
      {"id that is a fraction", [](auto id) { return frame(R"({"id":$ID.5,"result":{"n":1}})", id); }},
      {"neither id nor method", [](auto) { return frame(R"({"params":{"n":1},"sessionId":"S1"})"); }},
      {"empty method", [](auto) { return frame(R"({"method":"","params":{}})"); }},
      {"method that is not a string", [](auto) { return frame(R"({"method":["Page.enable"]})"); }},
      {"NUL inside a string",
       [](auto) { return frame(R"({"method":"Split.event","params":{"s":"ab)") + frame(R"(cd"}})"); }},
      {"invalid UTF-8 in an event's string",
       [](auto) { return frame("{\"method\":\"Bad.utf8\",\"params\":{\"s\":\"\xff\xc3(\x80\"}}"); }},
      {"invalid UTF-8 in a method", [](auto) { return frame("{\"method\":\"Bad.\xed\xa0\x80\"}"); }},
      {"nesting 100000 deep, unterminated", [&](auto) { return frame(deep); }},
      {"nesting 100000 deep, closed", [&](auto) { return frame(deep + deepEnd); }},
      {"nesting 100000 deep in an event's params",
       [&](auto) { return frame(R"({"method":"Deep.event","params":{"a":)" + deep + deepEnd + "}}"); },
       {"Deep.event"},
       Probe::Waiting,
       false},
      {"message one byte over the limit",
       [](auto) { return frame(eventOfSize("Big.event", kCdpMaxMessage + 1)) + frame(R"({"method":"After.big"})"); },
       {"After.big"}},
      {"message at the limit",
       [](auto) { return frame(eventOfSize("Big.event", kCdpMaxMessage)); },
       {"Big.event"},
       Probe::Waiting,
       false},
      {"a thousand bad messages",
       [](auto) {
         std::string s;
         for (int i = 0; i < 1000; ++i) s += frame("[" + std::to_string(i) + "]");
         return s;
       }},
      {"error that is not an object",
       [](auto id) { return frame(R"({"id":$ID,"error":"boom"})", id); },
       {},
       Probe::Error,
       false},
      {"several messages in one read", framing, {"A.first", "A.second"}, Probe::Result, false},
      {"every byte in a read of its own", framing, {"A.first", "A.second"}, Probe::Result, false, 1},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBrowser browser;
    browser.output().limitReads(c.maxRead);
    Seen seen;
    LogCapture log;
    {
      CdpConnection conn(browser.toBrowser(), browser.fromBrowser(), seen.handlers());
      conn.send("Page.enable", json::object(), {}, seen.keep("probe"));
      auto probe = browser.nextCommand();
      ASSERT_TRUE(probe);
      browser.write(c.bytes(idOf(*probe)));
      if (c.probe == Probe::Waiting) browser.send({{"id", idOf(*probe)}, {"result", {{"ok", true}}}});
      browser.send({{"method", "Tail.event"}, {"params", {{"n", 1}}}});
      ASSERT_TRUE(seen.waitForEvent("Tail.event"));
      EXPECT_FALSE(conn.closed());
    }
    std::string said = log.take();

    std::vector<std::string> methods;
    for (const auto& ev : seen.takeEvents()) methods.push_back(ev.method);
    auto expected = c.events;
    expected.push_back("Tail.event");
    EXPECT_EQ(methods, expected);

    auto probe = seen.reply("probe");
    ASSERT_TRUE(probe);
    EXPECT_EQ(seen.callbackRuns("probe"), 1);
    switch (c.probe) {
      case Probe::Waiting:
        EXPECT_EQ(*probe, json({{"ok", true}}));
        break;
      case Probe::Result:
        EXPECT_TRUE(*probe && *probe != json({{"ok", true}}));
        break;
      case Probe::Error:
        EXPECT_FALSE(*probe);
        break;
    }

    if (c.noted)
      EXPECT_FALSE(said.empty());
    else
      EXPECT_EQ(said, "");
    // Notes carry an excerpt, and stop after a few: the log never takes a message whole.
    EXPECT_LT(said.size(), 16u * 1024) << said.substr(0, 2000);
  }
}

// The browser's end goes away while commands wait: they fail at once (never
// by their time limit), onClosed runs once, and nothing sent later waits.
TEST(CdpConnection, BrowserGoneFailsWaitingAndLaterCommandsAtOnce) {
  struct Case {
    const char* name;
    std::function<void(FakeBrowser&, CdpConnection&)> leave;
  };
  const std::vector<Case> cases = {
      {"closes its output mid-message",
       [](FakeBrowser& b, CdpConnection&) {
         b.write(R"({"id":1,"result":{"pa)");
         b.closeOutput();
       }},
      {"closes its output between messages",
       [](FakeBrowser& b, CdpConnection&) {
         b.send({{"method", "Target.detachedFromTarget"}});
         b.closeOutput();
       }},
      {"fails to be read", [](FakeBrowser& b, CdpConnection&) { b.output().failReads(); }},
      {"exits after we close our end",
       [](FakeBrowser& b, CdpConnection& conn) {
         conn.closeSending();
         EXPECT_TRUE(b.inputEnded());
         b.closeOutput();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBrowser browser;
    Seen seen;
    auto conn = std::make_unique<CdpConnection>(browser.toBrowser(), browser.fromBrowser(), seen.handlers());
    auto waiting =
        std::async(std::launch::async, [&] { return conn->call("Page.navigate", json::object(), {}, kGuard); });
    conn->send("Runtime.enable", json::object(), "S1", seen.keep("pending"));
    ASSERT_TRUE(browser.nextCommand());
    ASSERT_TRUE(browser.nextCommand());

    c.leave(browser, *conn);

    auto r = waiting.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrKind::Io);
    ASSERT_TRUE(seen.waitForReply("pending"));
    EXPECT_EQ(failure(seen.reply("pending")), ErrKind::Io);
    ASSERT_TRUE(seen.waitForClosed());
    EXPECT_TRUE(conn->closed());

    conn->send("Page.reload", json::object(), {}, seen.keep("later"));
    ASSERT_TRUE(seen.waitForReply("later"));
    EXPECT_EQ(failure(seen.reply("later")), ErrKind::Io);
    auto later = conn->call("Page.reload", json::object(), {}, kGuard);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().kind, ErrKind::Io);

    conn.reset();
    EXPECT_EQ(seen.closedRuns(), 1);
    EXPECT_EQ(seen.callbackRuns("pending"), 1);
  }
}

TEST(CdpConnection, BrowserThatStopsReadingFailsNewCommandsAtOnce) {
  FakeBrowser browser;
  Seen seen;
  CdpConnection conn(browser.toBrowser(), browser.fromBrowser(), seen.handlers());
  browser.input().closeReader();

  conn.send("Page.enable", json::object(), {}, seen.keep("enable"));
  ASSERT_TRUE(seen.waitForReply("enable"));
  EXPECT_EQ(failure(seen.reply("enable")), ErrKind::Io);
  auto r = conn.call("Runtime.enable", json::object(), {}, kGuard);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrKind::Io);
  EXPECT_EQ(seen.callbackRuns("enable"), 1);

  // What it still writes is still taken.
  browser.send({{"method", "Target.targetDestroyed"}});
  EXPECT_TRUE(seen.waitForEvent("Target.targetDestroyed"));
}

TEST(CdpConnection, DestructorReturnsWhileTheBrowserIsSilent) {
  {
    // Gone before its reading thread may even have begun to read.
    FakeBrowser browser;
    Seen seen;
    { CdpConnection conn(browser.toBrowser(), browser.fromBrowser(), seen.handlers()); }
    EXPECT_TRUE(browser.inputEnded());
  }
  FakeBrowser browser;
  Seen seen;
  auto conn = std::make_unique<CdpConnection>(browser.toBrowser(), browser.fromBrowser(), seen.handlers());
  conn->send("Browser.close", json::object(), {}, seen.keep("close"));
  ASSERT_TRUE(browser.nextCommand());
  // The browser neither answers nor closes: only the cancel can end the read.
  ASSERT_TRUE(browser.output().waitForBlockedReader());
  conn.reset();

  EXPECT_EQ(failure(seen.reply("close")), ErrKind::Io) << "the waiting command must fail";
  EXPECT_TRUE(browser.inputEnded());
}

}  // namespace
}  // namespace platform
