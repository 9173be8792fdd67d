#include "net/file_serve.h"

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
using Outcome = RangeRequest::Outcome;

// Bytes without a short period, so that a part taken from the wrong offset shows.
std::string noise(std::size_t n) {
  std::string s(n, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

void writeFile(const std::filesystem::path& p, std::string_view data) {
  std::ofstream f(p, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(f.good());
}

std::optional<std::string> headerOf(const ServerResponse& r, std::string_view name) {
  for (const auto& h : r.headers)
    if (h.name == name) return h.value;
  return std::nullopt;
}

// The header of a raw reply ("" when missing).
std::string headerOf(const std::string& reply, const std::string& name) {
  auto at = reply.find("\r\n" + name + ": ");
  if (at == std::string::npos || at > reply.find("\r\n\r\n")) return "";
  at += name.size() + 4;
  return reply.substr(at, reply.find("\r\n", at) - at);
}

std::string drain(ServerResponse& r) {
  std::string out;
  if (!r.stream_) return std::string(r.bodyView());
  std::vector<char> buf(100000);  // not a multiple of anything the source uses
  while (out.size() < r.bodyLength()) {
    auto n = r.stream_->read(buf);
    if (!n || *n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

struct Part {
  std::string contentType, contentRange, data;
};

// Splits a multipart/byteranges body; a malformed one fails the test.
std::vector<Part> parseMultipart(std::string_view body, const std::string& boundary) {
  std::vector<Part> parts;
  const std::string delim = "--" + boundary;
  std::size_t at = 0;
  if (!body.starts_with(delim + "\r\n")) {
    ADD_FAILURE() << "no opening delimiter";
    return parts;
  }
  at = delim.size() + 2;
  for (;;) {
    auto headEnd = body.find("\r\n\r\n", at);
    if (headEnd == std::string_view::npos) {
      ADD_FAILURE() << "a part without a blank line";
      return parts;
    }
    Part p;
    std::string_view head = body.substr(at, headEnd + 2 - at);
    while (!head.empty()) {
      auto eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head.remove_prefix(eol + 2);
      if (line.starts_with("Content-Type: ")) p.contentType = line.substr(14);
      if (line.starts_with("Content-Range: ")) p.contentRange = line.substr(15);
    }
    auto next = body.find("\r\n" + delim, headEnd + 4);
    if (next == std::string_view::npos) {
      ADD_FAILURE() << "a part without a closing delimiter";
      return parts;
    }
    p.data = body.substr(headEnd + 4, next - headEnd - 4);
    parts.push_back(std::move(p));
    at = next + 2 + delim.size();
    if (body.substr(at) == "--\r\n") return parts;
    if (body.substr(at, 2) != "\r\n") {
      ADD_FAILURE() << "junk after a delimiter";
      return parts;
    }
    at += 2;
  }
}

// "bytes a-b/size" -> the bytes of `file` it names.
std::string partOf(const std::string& file, const std::string& contentRange) {
  unsigned long long a = 0, b = 0, size = 0;
  EXPECT_EQ(std::sscanf(contentRange.c_str(), "bytes %llu-%llu/%llu", &a, &b, &size), 3) << contentRange;
  EXPECT_EQ(size, file.size());
  if (b < a || b >= file.size()) return "<bad range " + contentRange + ">";
  return file.substr(a, b - a + 1);
}

TEST(FileServeRange, RangeSetsAreReadAsTheRfcSays) {
  std::string sixtyFive, sixtyFour;
  for (int i = 0; i < 65; ++i) {
    (i ? sixtyFive += "," : sixtyFive) += std::to_string(i) + "-" + std::to_string(i);
    if (i < 64) sixtyFour = sixtyFive;
  }
  struct Case {
    std::string header;
    std::uint64_t size;
    Outcome outcome;
    std::vector<ByteRange> ranges;
  } cases[] = {
      {"bytes=0-499", 1000, Outcome::Partial, {{0, 499}}},
      {"bytes=500-999", 1000, Outcome::Partial, {{500, 999}}},
      {"bytes=-500", 1000, Outcome::Partial, {{500, 999}}},
      {"bytes=900-", 1000, Outcome::Partial, {{900, 999}}},
      {"bytes=0-", 1000, Outcome::Partial, {{0, 999}}},
      {"bytes=0-0", 1, Outcome::Partial, {{0, 0}}},
      // Clamped to the end; a suffix longer than the file is the whole file.
      {"bytes=990-5000", 1000, Outcome::Partial, {{990, 999}}},
      {"bytes=0-18446744073709551615", 1000, Outcome::Partial, {{0, 999}}},
      {"bytes=-2000", 1000, Outcome::Partial, {{0, 999}}},
      // Several, in the order asked; overlaps allowed while they add up to no more than the file.
      {"bytes=0-0,-1", 1000, Outcome::Partial, {{0, 0}, {999, 999}}},
      {"bytes=600-999,0-99", 1000, Outcome::Partial, {{600, 999}, {0, 99}}},
      {"bytes=500-700,601-999", 1000, Outcome::Partial, {{500, 700}, {601, 999}}},
      {"bytes=0-999,0-0", 1000, Outcome::Whole, {}},
      {"bytes=0-,0-", 1000, Outcome::Whole, {}},
      {sixtyFour.insert(0, "bytes="), 1000, Outcome::Partial, {}},  // ranges checked below
      {sixtyFive.insert(0, "bytes="), 1000, Outcome::Whole, {}},
      // Unsatisfiable ones among others are dropped; alone they give 416.
      {"bytes=2000-3000,0-1", 1000, Outcome::Partial, {{0, 1}}},
      {"bytes=1000-", 1000, Outcome::Unsatisfiable, {}},
      {"bytes=1000-,2000-2001", 1000, Outcome::Unsatisfiable, {}},
      {"bytes=-0", 1000, Outcome::Unsatisfiable, {}},
      // Malformed: 416.
      {"bytes=5-2", 1000, Outcome::Unsatisfiable, {}},
      {"bytes=abc", 1000, Outcome::Unsatisfiable, {}},
      {"bytes=1-2-3", 1000, Outcome::Unsatisfiable, {}},
      {"bytes=+1-2", 1000, Outcome::Unsatisfiable, {}},
      {"bytes=0-1,x", 1000, Outcome::Unsatisfiable, {}},
      {"bytes", 1000, Outcome::Unsatisfiable, {}},
      {"=0-1", 1000, Outcome::Unsatisfiable, {}},
      {"bytes=", 1000, Outcome::Unsatisfiable, {}},
      {"bytes= , ,", 1000, Outcome::Unsatisfiable, {}},
      {"bytes=18446744073709551616-", 1000, Outcome::Unsatisfiable, {}},
      {"bytes=0-99999999999999999999", 1000, Outcome::Unsatisfiable, {}},
      {"bytes=-18446744073709551616", 1000, Outcome::Unsatisfiable, {}},
      // Units: case ignored; another unit is not ours to serve.
      {"Bytes=0-1", 1000, Outcome::Partial, {{0, 1}}},
      {"items=0-1", 1000, Outcome::Whole, {}},
      {"x y=0-1", 1000, Outcome::Unsatisfiable, {}},
      // White space: around list elements and the value, never inside a range.
      {" bytes=0-1 ,\t3-4 ", 1000, Outcome::Partial, {{0, 1}, {3, 4}}},
      {"bytes=0-1,,3-4", 1000, Outcome::Partial, {{0, 1}, {3, 4}}},
      {"bytes=0 -1", 1000, Outcome::Unsatisfiable, {}},
      {"bytes = 0-1", 1000, Outcome::Unsatisfiable, {}},
      // An empty file has no parts: the (empty) whole unless malformed.
      {"bytes=0-", 0, Outcome::Whole, {}},
      {"bytes=-5", 0, Outcome::Whole, {}},
      {"bytes=x", 0, Outcome::Unsatisfiable, {}},
  };
  for (const auto& c : cases) {
    RangeRequest r = parseRange(c.header, c.size);
    EXPECT_EQ(r.outcome, c.outcome) << c.header;
    if (c.outcome == Outcome::Partial && !c.ranges.empty()) EXPECT_EQ(r.ranges, c.ranges) << c.header;
  }
  RangeRequest many = parseRange(sixtyFour, 1000);
  ASSERT_EQ(many.ranges.size(), 64u);
  EXPECT_EQ(many.ranges.back(), (ByteRange{63, 63}));
}

TEST(FileServeDates, ImfFixdateOutAndAllThreeFormsIn) {
  const base::WallTime t = base::WallTime(std::chrono::seconds(784111777));  // 1994-11-06 08:49:37 UTC
  EXPECT_EQ(httpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(httpDate(t + 999ms), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(httpDate(base::WallTime(std::chrono::seconds(951782400))), "Tue, 29 Feb 2000 00:00:00 GMT");

  struct Case {
    std::string text;
    std::optional<base::WallTime> when;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", t},
      {"Sunday, 06-Nov-94 08:49:37 GMT", t},  // "94" is not 2094: more than 50 years ahead
      {"Sun Nov  6 08:49:37 1994", t},
      {"Sun Nov 16 08:49:37 1994", t + std::chrono::days(10)},
      {"Tue, 29 Feb 2000 00:00:00 GMT", base::WallTime(std::chrono::seconds(951782400))},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      // Past what a nanosecond system clock holds (year 2262): not wrapped into another date.
      {"Fri, 31 Dec 9999 23:59:59 GMT", std::nullopt},
      {"Fri, 31 Dec 2100 23:59:59 GMT", base::WallTime(std::chrono::seconds(4133980799))},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHttpDate(c.text), c.when) << c.text;
}

TEST(FileServeTypes, TypeFollowsTheLastExtensionOfTheLastPathElement) {
  struct Case {
    std::string path;
    std::string type;
  } cases[] = {
      {"a.jpg", "image/jpeg"},
      {"cache/0123.JPEG", "image/jpeg"},
      {"x.tar.mp4", "video/mp4"},
      {"C:\\rel\\1.0\\index.Html", "text/html; charset=utf-8"},
      {"readme.txt", "text/plain; charset=utf-8"},
      {"clip.mkv", "video/x-matroska"},
      {"icon.svg", "image/svg+xml"},
      {"dir.mp4/file", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {"x.jpg.part", "application/octet-stream"},
      {"a.", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(contentTypeFor(c.path), c.type) << c.path;
}

TEST(FileServeOpen, MissingAndFoldersAreNotFoundAndTheOpenedFileIsTheOneServed) {
  testenv::TempDir dir;
  for (const char* name : {"missing.bin", "missing/deeper.bin", ""}) {
    auto f = openForServing(dir / name);
    ASSERT_FALSE(f) << name;
    EXPECT_EQ(f.error().kind, base::ErrKind::NotFound) << name << ": " << f.error().message;
  }

  // Renamed away and removed while served (the cache clean-up may do both):
  // the bytes are still those of the file that was opened.
  const std::string old = noise(5000);
  writeFile(dir / "a.bin", old);
  auto f = openForServing(dir / "a.bin");
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->size, 5000u);
  std::error_code ec;
  std::filesystem::rename(dir / "a.bin", dir / "b.bin", ec);
  ASSERT_FALSE(ec) << ec.message();
  std::filesystem::remove(dir / "b.bin", ec);
  ASSERT_FALSE(ec) << ec.message();
  writeFile(dir / "a.bin", "new and shorter");
  ServerRequest req;
  req.method = "GET";
  ServerResponse resp;
  serveFile(req, resp, *f, "application/octet-stream");
  EXPECT_EQ(resp.bodyLength(), 5000u);
  EXPECT_EQ(drain(resp), old);
}

// The preconditions and Range as one file sees them, without a server.
TEST(FileServeConditional, PreconditionsThenRangesWithTheEndHookOnce) {
  testenv::TempDir dir;
  const std::string content = noise(1000);
  writeFile(dir / "f.mp4", content);
  auto opened = openForServing(dir / "f.mp4");
  ASSERT_TRUE(opened) << opened.error().message;
  // Half a second past the whole second the dates name: compared to the second.
  opened->modified = base::WallTime(std::chrono::seconds(784111777)) + 500ms;
  const std::string same = "Sun, 06 Nov 1994 08:49:37 GMT", before = "Sun, 06 Nov 1994 08:49:36 GMT",
                    after = "Sun, 06 Nov 1994 08:49:38 GMT";

  struct Case {
    std::string what;
    std::string method;
    std::vector<Header> headers;
    int status;
    std::string contentRange;  // expected Content-Range ("" = none)
  } cases[] = {
      {"plain", "GET", {}, 200, ""},
      {"head", "HEAD", {}, 200, ""},
      {"not modified since the same second", "GET", {{"If-Modified-Since", same}}, 304, ""},
      {"not modified since later", "HEAD", {{"If-Modified-Since", after}}, 304, ""},
      {"modified since the second before", "GET", {{"If-Modified-Since", before}}, 200, ""},
      {"obsolete date form", "GET", {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}}, 304, ""},
      {"invalid date ignored", "GET", {{"If-Modified-Since", "yesterday"}}, 200, ""},
      {"modified-since only for GET and HEAD", "POST", {{"If-Modified-Since", after}}, 200, ""},
      {"none-match with a tag never matches, and outranks modified-since",
       "GET",
       {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", after}},
       200,
       ""},
      {"none-match any", "GET", {{"If-None-Match", "*"}}, 304, ""},
      {"none-match any, other method", "POST", {{"If-None-Match", "*"}}, 412, ""},
      {"match with a tag fails", "GET", {{"If-Match", "\"abc\""}}, 412, ""},
      {"match any", "GET", {{"If-Match", "*"}}, 200, ""},
      {"match comes before none-match", "GET", {{"If-Match", "W/\"a\""}, {"If-None-Match", "*"}}, 412, ""},
      {"unmodified since before", "GET", {{"If-Unmodified-Since", before}}, 412, ""},
      {"unmodified since the same second", "GET", {{"If-Unmodified-Since", same}}, 200, ""},
      {"unmodified-since invalid", "GET", {{"If-Unmodified-Since", "never"}}, 200, ""},
      {"unmodified-since ignored beside match", "GET", {{"If-Match", "*"}, {"If-Unmodified-Since", before}}, 200, ""},
      {"a range", "GET", {{"Range", "bytes=10-19"}}, 206, "bytes 10-19/1000"},
      {"a range with a matching if-range",
       "GET",
       {{"Range", "bytes=-10"}, {"If-Range", same}},
       206,
       "bytes 990-999/1000"},
      {"if-range date before: the whole file", "GET", {{"Range", "bytes=10-19"}, {"If-Range", before}}, 200, ""},
      {"if-range date after: the whole file", "GET", {{"Range", "bytes=10-19"}, {"If-Range", after}}, 200, ""},
      {"if-range tag: the whole file", "GET", {{"Range", "bytes=10-19"}, {"If-Range", "\"abc\""}}, 200, ""},
      {"if-range garbage: the whole file", "GET", {{"Range", "bytes=10-19"}, {"If-Range", "soon"}}, 200, ""},
      {"unsatisfiable", "GET", {{"Range", "bytes=1000-"}}, 416, "bytes */1000"},
      {"malformed", "GET", {{"Range", "bytes=9-1"}}, 416, "bytes */1000"},
      {"malformed but if-range fails: the whole file", "GET", {{"Range", "bytes=9-1"}, {"If-Range", before}}, 200, ""},
      {"ranges are for GET only", "HEAD", {{"Range", "bytes=10-19"}}, 200, ""},
      {"preconditions before ranges", "GET", {{"Range", "bytes=10-19"}, {"If-Modified-Since", same}}, 304, ""},
  };
  for (const auto& c : cases) {
    int ended = 0;
    std::string body;
    {
      ServerRequest req;
      req.method = c.method;
      req.headers = c.headers;
      ServerResponse resp;
      serveFile(req, resp, *opened, "video/mp4", [&] { ++ended; });
      EXPECT_EQ(resp.status, c.status) << c.what;
      EXPECT_EQ(headerOf(resp, "Last-Modified").value_or(""), same) << c.what;
      EXPECT_EQ(headerOf(resp, "Content-Range").value_or(""), c.contentRange) << c.what;
      if (c.status == 200 || c.status == 206) {
        EXPECT_EQ(headerOf(resp, "Content-Type").value_or(""), "video/mp4") << c.what;
        EXPECT_EQ(headerOf(resp, "Accept-Ranges").value_or(""), "bytes") << c.what;
      } else {
        EXPECT_EQ(resp.bodyLength(), 0u) << c.what;
      }
      body = drain(resp);
    }
    if (c.status == 200) EXPECT_EQ(body, content) << c.what;
    if (c.status == 206) EXPECT_EQ(body, partOf(content, c.contentRange)) << c.what;
    EXPECT_EQ(ended, 1) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Through a real server on loopback
// ---------------------------------------------------------------------------

class FileServeServer : public ::testing::Test {
 protected:
  static constexpr std::size_t kSize = 32 * 1024 * 1024;  // more than both socket buffers

  void SetUp() override {
    content = noise(kSize);
    writeFile(dir / "movie.mp4", content);
  }

  void start(ServerOptions opts = {}) {
    Router r;
    r.prefix("/f/", [this](const ServerRequest& req, ServerResponse& resp) {
      auto f = openForServing(dir / req.path.substr(3));
      if (!f) return resp.send(404, "text/plain", f.error().message);
      ++started;
      serveFile(req, resp, std::move(*f), std::string(contentTypeFor(req.path)), [this] { ++ended; });
    });
    opts.port = 0;
    opts.loopbackOnly = true;
    auto s = HttpServer::start(rt.context(), opts, std::move(r));
    ASSERT_TRUE(s) << s.error().message;
    server = std::move(*s);
  }

  // Waits (bounded) until every transfer that started has ended.
  bool allEnded() {
    for (int i = 0; i < 1000 && ended.load() < started.load(); ++i) std::this_thread::sleep_for(10ms);
    return ended.load() == started.load();
  }

  // A client that takes nothing: its receive window stays tiny.
  std::unique_ptr<asio::ip::tcp::socket> stalledGet(asio::io_context& io) {
    auto s = std::make_unique<asio::ip::tcp::socket>(io);
    s->open(asio::ip::tcp::v4());
    s->set_option(asio::socket_base::receive_buffer_size(4096));
    s->connect({asio::ip::address_v4::loopback(), server->port()});
    asio::write(*s, asio::buffer(std::string_view("GET /f/movie.mp4 HTTP/1.1\r\n\r\n")));
    return s;
  }

  testenv::TempDir dir;
  std::string content;
  std::atomic<int> started{0}, ended{0};
  Runtime rt{2};
  std::unique_ptr<HttpServer> server;
};

TEST_F(FileServeServer, WholeRangeMultipartAndHeadAreByteExact) {
  start();
  testwire::Conn c(server->port(), 20000);

  c.send("GET /f/movie.mp4 HTTP/1.1\r\n\r\n");
  auto whole = c.readReply();
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(headerOf(*whole, "Content-Type"), "video/mp4");
  EXPECT_EQ(headerOf(*whole, "Accept-Ranges"), "bytes");
  EXPECT_EQ(headerOf(*whole, "Last-Modified"), httpDate(openForServing(dir / "movie.mp4")->modified));
  EXPECT_TRUE(whole->substr(whole->find("\r\n\r\n") + 4) == content) << "whole file differs";

  // One range across several pieces of the server's reads.
  c.send("GET /f/movie.mp4 HTTP/1.1\r\nRange: bytes=262000-1900000\r\n\r\n");
  auto one = c.readReply();
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->starts_with("HTTP/1.1 206 Partial Content\r\n"));
  EXPECT_EQ(headerOf(*one, "Content-Range"), "bytes 262000-1900000/" + std::to_string(kSize));
  EXPECT_TRUE(one->substr(one->find("\r\n\r\n") + 4) == content.substr(262000, 1900000 - 262000 + 1));

  c.send("GET /f/movie.mp4 HTTP/1.1\r\nRange: bytes=0-99, 300000-700000,-5000\r\n\r\n");
  auto multi = c.readReply();
  ASSERT_TRUE(multi);
  EXPECT_TRUE(multi->starts_with("HTTP/1.1 206 Partial Content\r\n"));
  std::string type = headerOf(*multi, "Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  auto parts = parseMultipart(std::string_view(*multi).substr(multi->find("\r\n\r\n") + 4), type.substr(31));
  ASSERT_EQ(parts.size(), 3u);
  const char* ranges[] = {"bytes 0-99/", "bytes 300000-700000/", "bytes 33549432-33554431/"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(parts[i].contentType, "video/mp4");
    EXPECT_EQ(parts[i].contentRange, ranges[i] + std::to_string(kSize));
    EXPECT_TRUE(parts[i].data == partOf(content, parts[i].contentRange)) << parts[i].contentRange;
  }

  // HEAD: the lengths a GET would have, no body (the next reply follows at once).
  c.send(
      "HEAD /f/movie.mp4 HTTP/1.1\r\n\r\n"
      "HEAD /f/movie.mp4 HTTP/1.1\r\nIf-Modified-Since: Fri, 31 Dec 2100 23:59:59 GMT\r\n\r\n"
      "GET /f/movie.mp4 HTTP/1.1\r\nRange: bytes=-3\r\n\r\n");
  auto head = c.readReply(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(headerOf(*head, "Content-Length"), std::to_string(kSize));
  auto notModified = c.readReply(true);
  ASSERT_TRUE(notModified);
  EXPECT_TRUE(notModified->starts_with("HTTP/1.1 304 Not Modified\r\n")) << *notModified;
  auto tail = c.readReply();
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->substr(tail->find("\r\n\r\n") + 4), content.substr(kSize - 3));

  EXPECT_TRUE(allEnded());
  EXPECT_EQ(started.load(), 6);
}

TEST_F(FileServeServer, TheEndHookRunsOnceWhenTheClientLeavesTheWriteStallsOrTheServerStops) {
  start({.writeStallTimeout = 300ms});
  asio::io_context io;

  // The client reads a little and hangs up.
  {
    testwire::Conn c(server->port());
    c.send("GET /f/movie.mp4 HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(c.readReply(true));
  }
  EXPECT_TRUE(allEnded());
  EXPECT_EQ(started.load(), 1);

  // The client takes nothing: the stall limit ends the transfer.
  auto stalled = stalledGet(io);
  for (int i = 0; i < 200 && started.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(allEnded());
  EXPECT_EQ(ended.load(), 2);
  for (int i = 0; i < 200 && server->connections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server->connections(), 0u);

  // Stopping the server with transfers under way neither hangs nor leaves one behind.
  server.reset();
  ended = started = 0;
  start();  // no stall limit to speak of this time
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(stalledGet(io));
  for (int i = 0; i < 200 && started.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(started.load(), 3);
  // When stop() returns, every hook has run: the owner of what they touch may go.
  server->stop();
  EXPECT_EQ(server->connections(), 0u);
  EXPECT_EQ(ended.load(), 3);
}

// A body source that notes the threads it is read on.
class ThreadNotingSource final : public BodySource {
 public:
  ThreadNotingSource(std::mutex& mu, std::set<std::thread::id>& threads) : mu_(mu), threads_(threads) {}
  base::Result<std::size_t> read(std::span<char> out) override {
    {
      std::lock_guard lk(mu_);
      threads_.insert(std::this_thread::get_id());
    }
    std::fill(out.begin(), out.end(), 'r');
    return out.size();
  }

 private:
  std::mutex& mu_;
  std::set<std::thread::id>& threads_;
};

TEST(FileServeReads, BodiesAreReadOffTheNetworkThreads) {
  std::mutex mu;
  std::set<std::thread::id> network, readers;
  Router r;
  r.exact("/s", [&](const ServerRequest&, ServerResponse& resp) {
    {
      std::lock_guard lk(mu);
      network.insert(std::this_thread::get_id());
    }
    resp.setStream(std::make_unique<ThreadNotingSource>(mu, readers), 3 * 1024 * 1024);
  });
  Runtime rt{2};
  auto server = HttpServer::start(rt.context(), {.port = 0, .loopbackOnly = true}, std::move(r));
  ASSERT_TRUE(server);
  testwire::Conn c((*server)->port());
  c.send("GET /s HTTP/1.1\r\n\r\n");
  auto reply = c.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size() - reply->find("\r\n\r\n") - 4, 3u * 1024 * 1024);
  std::lock_guard lk(mu);
  ASSERT_EQ(network.size(), 1u);
  ASSERT_FALSE(readers.empty());
  for (auto id : readers) EXPECT_FALSE(network.contains(id));
}

}  // namespace
}  // namespace net
