// Media downloads: the shared bandwidth limiter on a manual clock, the choice
// and clean-up of the media cache, and the resumable, verified download
// against a real local HTTP server through the platform's HTTP client.
#include "desk/download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "net/http_server.h"
#include "net/runtime.h"
#include "platform/digest.h"
#include "test_env.h"

namespace desk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testenv::slurp;

void spill(const fs::path& p, std::string_view data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::optional<std::string> readIfThere(const fs::path& p) {
  if (!fs::exists(p)) return std::nullopt;
  return slurp(p);
}

// Bytes that no two offsets share by accident, so a misplaced piece shows.
std::string noise(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

// Compares file contents without printing megabytes of binary on a mismatch.
testing::AssertionResult sameBytes(const std::optional<std::string>& got, const std::optional<std::string>& want) {
  if (got == want) return testing::AssertionSuccess();
  if (!got || !want)
    return testing::AssertionFailure() << (got ? "present" : "absent") << ", expected "
                                       << (want ? "present" : "absent");
  std::size_t at = 0;
  while (at < got->size() && at < want->size() && (*got)[at] == (*want)[at]) ++at;
  return testing::AssertionFailure() << got->size() << " bytes, expected " << want->size() << "; first difference at "
                                     << at;
}

std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// ---- the limiter --------------------------------------------------------------

TEST(DeskLimiter, WaitsFollowTheBookedBytes) {
  constexpr auto kForever = std::chrono::nanoseconds::max();  // until the end of representable time
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kI64 = std::numeric_limits<std::int64_t>::max();
  struct Step {
    std::chrono::nanoseconds advance;
    std::uint64_t n;
    std::chrono::nanoseconds wait;  // what take() sleeps (0: no sleep at all)
  };
  struct Row {
    const char* name;
    std::uint64_t rate;
    std::vector<Step> steps;
  } rows[] = {
      {"a second's worth, then the next byte",
       kDownloadRate,
       {{0ns, kDownloadRate, 0ns}, {0ns, 1, 1s}, {1500ms, 0, 0ns}, {0ns, 1, 0ns}}},
      {"back-to-back 64 KiB blocks, time passing",
       kDownloadRate,
       {{0ns, 65536, 0ns}, {0ns, 65536, 15625us}, {0ns, 65536, 31250us}, {10ms, 1, 36875us}}},
      {"budget in the past is not saved up", kDownloadRate, {{0ns, 65536, 0ns}, {1h, 65536, 0ns}, {0ns, 0, 15625us}}},
      {"zero bytes cost nothing", kDownloadRate, {{0ns, 0, 0ns}, {0ns, 0, 0ns}}},
      {"rounding down", 3, {{0ns, 1, 0ns}, {0ns, 1, 333333333ns}, {0ns, 1, 666666666ns}}},
      {"large exact cost", 1'000'000'000, {{0ns, kI64 / 2, 0ns}, {0ns, 0, std::chrono::nanoseconds(kI64 / 2)}}},
      {"booking beyond the clock's range saturates",
       1'000'000'000,
       {{0ns, kI64, 0ns}, {0ns, 1, kForever}, {5s, 1, kForever}}},
      {"huge n saturates", kDownloadRate, {{0ns, kMax, 0ns}, {0ns, kMax, kForever}, {5s, kMax, kForever}}},
      {"huge n at one byte a second", 1, {{0ns, kMax - 1, 0ns}, {0ns, 1, kForever}}},
      {"no rate: no limit", 0, {{0ns, kMax, 0ns}, {0ns, kMax, 0ns}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    base::ManualClock clock;
    std::vector<std::chrono::nanoseconds> slept;
    Limiter lim(r.rate, clock, [&](std::stop_token, std::chrono::nanoseconds d) { slept.push_back(d); });
    for (std::size_t i = 0; i < r.steps.size(); ++i) {
      const auto& s = r.steps[i];
      clock.advance(s.advance);
      slept.clear();
      lim.take(s.n, {});
      auto want = s.wait;
      // The first saturated booking fixes the end of time; later waits count down to it.
      if (want == kForever) want = base::SteadyTime::max() - clock.now();
      if (want == 0ns) {
        EXPECT_TRUE(slept.empty()) << "step " << i;
      } else {
        ASSERT_EQ(slept.size(), 1u) << "step " << i;
        EXPECT_EQ(slept[0], want) << "step " << i;
        EXPECT_GT(slept[0], 0ns) << "step " << i;
      }
    }
  }
}

TEST(DeskLimiter, StoppedTakeDoesNotSleepButStillBooks) {
  base::ManualClock clock;
  int sleeps = 0;
  Limiter lim(1'000'000'000, clock, [&](std::stop_token, std::chrono::nanoseconds) { ++sleeps; });
  std::stop_source stop;
  stop.request_stop();
  lim.take(1000, {});
  lim.take(500, stop.get_token());
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(lim.reserve(0), 1500ns);
}

// Blocks taken at once from many threads share one budget: every booking
// starts exactly where the one before it ended, none lost or doubled.
TEST(DeskLimiter, ConcurrentBookingsQueueExactly) {
  base::ManualClock clock;
  Limiter lim(1'000'000'000, clock);  // one byte = one nanosecond
  constexpr int kThreads = 4, kEach = 2000;
  std::mutex mu;
  std::vector<std::int64_t> waits;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      std::vector<std::int64_t> mine;
      for (int i = 0; i < kEach; ++i) mine.push_back(lim.reserve(1000).count());
      std::lock_guard lk(mu);
      waits.insert(waits.end(), mine.begin(), mine.end());
    });
  for (auto& t : threads) t.join();
  std::sort(waits.begin(), waits.end());
  ASSERT_EQ(waits.size(), std::size_t{kThreads * kEach});
  for (std::size_t i = 0; i < waits.size(); ++i) ASSERT_EQ(waits[i], static_cast<std::int64_t>(i) * 1000) << i;
}

// ---- the media cache ----------------------------------------------------------

const std::string kA = std::string(64, 'a'), kB = std::string(64, 'b'), kC = std::string(64, 'c'),
                  kD = std::string(64, 'd'), kE = std::string(64, 'e'), kF = std::string(64, 'f');

Wallpaper paper(std::int64_t id, std::string type, std::string sha, std::string ext = "jpg") {
  Wallpaper w;
  w.id = id;
  w.name = "w" + std::to_string(id);
  w.type = std::move(type);
  w.sha256 = std::move(sha);
  w.ext = std::move(ext);
  w.url = "/m/" + std::to_string(id);
  return w;
}

TEST(DeskCache, SelectsEachMissingMediaFileOnceInOrder) {
  struct Row {
    const char* name;
    std::vector<Wallpaper> papers;
    std::vector<std::string> cached;  // files already in the cache
    std::vector<std::int64_t> want;   // ids, in order
  } rows[] = {
      {"same digest in two letter cases", {paper(1, "image", upper(kA)), paper(2, "video", kA, "mp4")}, {}, {1}},
      {"links and designs have no file", {paper(1, "url", kA), paper(2, "design", kB), paper(3, "image", kC)}, {}, {3}},
      {"malformed digests",
       {paper(1, "image", kA.substr(1)), paper(2, "image", kA + "0"), paper(3, "image", "g" + kA.substr(1)),
        paper(4, "image", "")},
       {},
       {}},
      {"cached under its own extension only",
       {paper(1, "image", kA, "jpg"), paper(2, "image", kB, "png"), paper(3, "video", kC, "")},
       {kA + ".jpg", kB + ".jpg", kC + ".mp4"},
       {2}},
      {"configuration order", {paper(5, "", kE), paper(3, "image", kC), paper(4, "video", kD, ".MP4")}, {}, {5, 3, 4}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    testenv::TempDir tmp;
    for (const auto& f : r.cached) spill(tmp / f, "x");
    Sync s;
    s.wallpapers = r.papers;
    std::vector<std::int64_t> got;
    for (const auto& w : selectDownloads(s, tmp.path())) got.push_back(w.id);
    EXPECT_EQ(got, r.want);
  }
}

TEST(DeskCache, SelectsFromALargeConfiguration) {
  testenv::TempDir tmp;
  Sync s;
  for (int i = 0; i < 10000; ++i) {
    std::string sha = platform::sha256Hex(std::to_string(i % 5000));  // each digest twice
    s.wallpapers.push_back(paper(i, "image", i >= 5000 ? upper(sha) : sha));
  }
  spill(tmp / (platform::sha256Hex("7") + ".jpg"), "x");
  auto got = selectDownloads(s, tmp.path());
  ASSERT_EQ(got.size(), 4999u);
  EXPECT_EQ(got.front().id, 0);
  EXPECT_EQ(got.back().id, 4999);
}

TEST(DeskCache, RemovesOnlyOldUnnamedMedia) {
  testenv::TempDir tmp;
  fs::path cache = tmp.path() / "cache";
  fs::create_directories(cache);
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

  Sync s;
  s.wallpapers = {paper(1, "image", upper(kA)), paper(2, "url", kB), paper(3, "design", kC),
                  paper(4, "image", kD.substr(1))};

  struct Entry {
    std::string name;
    std::chrono::seconds age;
    bool removed;
    bool dir = false;
  } entries[] = {
      {kA + ".jpg", 48h, false},         // named (in another letter case)
      {upper(kA) + ".png", 48h, false},  // named, other extension, upper-case file name
      {kA + ".jpg.part", 48h, false},    // a named file's partial download
      {kB + ".jpg", 48h, true},          // a link's digest is no media file
      {kC + ".jpg", 25h, true},
      {kE + ".mp4.part", 25h, true},  // an unnamed partial download
      {kE + ".jpg", 24h, false},      // not more than 24 h
      {kF + ".jpg", 23h, false},
      {kD + ".jpg", 48h, true},  // named only by a 63-digit digest, which keeps nothing
      {kD.substr(1) + ".jpg", 48h, false},
      {kF, 48h, false},        // no extension
      {"." + kF, 48h, false},  // hidden name
      {"readme.txt", 48h, false},
      {kF + ".d", 48h, false, true},  // a folder
  };
  for (const auto& e : entries) {
    fs::path p = cache / e.name;
    if (e.dir) {
      fs::create_directories(p);
      spill(p / "inside.jpg", "x");
    } else {
      spill(p, "x");
    }
    std::error_code ec;  // a folder's time may not be settable everywhere; it is skipped anyway
    fs::last_write_time(p, std::chrono::file_clock::from_sys(now - e.age), ec);
    if (!e.dir) {
      ASSERT_FALSE(ec) << e.name;
    }
  }
  fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  spill(outside / "keep.jpg", "x");
  fs::last_write_time(outside / "keep.jpg", std::chrono::file_clock::from_sys(now - 48h));
  if (testenv::kFilesystemLinks) {
    fs::create_symlink(outside / "keep.jpg", cache / (kE + ".lnk"));
    fs::create_directory_symlink(outside, cache / (kE + ".dirlink"));
  }

  std::vector<std::string> log;
  cleanCache(s, cache, now, [&](const std::string& line) { log.push_back(line); });

  std::set<std::string> wantLog;
  for (const auto& e : entries) {
    EXPECT_EQ(fs::exists(cache / e.name), !e.removed) << e.name;
    if (e.removed) wantLog.insert("清理不再使用的壁纸缓存：" + e.name);
  }
  EXPECT_TRUE(fs::exists(cache / (kF + ".d") / "inside.jpg"));
  EXPECT_TRUE(fs::exists(outside / "keep.jpg"));
  if (testenv::kFilesystemLinks) {
    // The stale link to a file goes (the file stays); the link to a folder is never touched.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(cache / (kE + ".lnk"))));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(cache / (kE + ".dirlink"))));
    wantLog.insert("清理不再使用的壁纸缓存：" + kE + ".lnk");
  }
  EXPECT_EQ(std::set<std::string>(log.begin(), log.end()), wantLog);
  EXPECT_EQ(log.size(), wantLog.size());

  // A missing folder is nothing to clean.
  log.clear();
  cleanCache(s, tmp.path() / "absent", now, [&](const std::string& line) { log.push_back(line); });
  EXPECT_TRUE(log.empty());
}

TEST(DeskCache, FinishChecksTheDigestAndReplaces) {
  testenv::TempDir tmp;
  const std::string body = noise(70000, 3);
  const std::string sha = platform::sha256Hex(body);
  auto r = sha256File(tmp / "none");
  EXPECT_FALSE(r);

  struct Row {
    const char* name;
    std::optional<std::string> part;
    std::string sha;
    bool ok;
  } rows[] = {
      {"matching, upper case", body, upper(sha), true},
      {"no digest to check", std::string("anything"), "", true},
      {"wrong digest", body + "x", sha, false},
      {"no part", std::nullopt, sha, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::path part = tmp / "f.jpg.part", dest = tmp / "f.jpg";
    fs::remove(part);
    spill(dest, "old");
    if (row.part) {
      spill(part, *row.part);
      auto digest = sha256File(part);
      ASSERT_TRUE(digest);
      EXPECT_EQ(*digest, platform::sha256Hex(*row.part));
    }
    EXPECT_EQ(finish(part, dest, row.sha), row.ok);
    EXPECT_TRUE(sameBytes(slurp(dest), row.ok ? *row.part : "old"));
    EXPECT_EQ(fs::exists(part), !row.ok && row.part);
  }
}

// ---- downloads against a real server ------------------------------------------

// Opens once; sources waiting on it then end their reply.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 30s, [&] { return open; });  // bounded: a broken client must not hang the suite
  }
};

// Sends the first `before` bytes of `body`, then nothing until the gate opens.
class StallSource final : public net::BodySource {
 public:
  StallSource(std::string body, std::size_t before, std::shared_ptr<Gate> gate)
      : body_(std::move(body)), before_(before), gate_(std::move(gate)) {}
  base::Result<std::size_t> read(std::span<char> out) override {
    if (pos_ < before_) {
      std::size_t n = std::min(out.size(), before_ - pos_);
      std::copy_n(body_.data() + pos_, n, out.data());
      pos_ += n;
      return n;
    }
    gate_->wait();
    return 0;  // ends the connection short of the announced length
  }

 private:
  std::string body_;
  std::size_t before_, pos_ = 0;
  std::shared_ptr<Gate> gate_;
};

// One byte every 20 ms.
class TrickleSource final : public net::BodySource {
 public:
  TrickleSource(std::string body, std::atomic<bool>* quit) : body_(std::move(body)), quit_(quit) {}
  base::Result<std::size_t> read(std::span<char> out) override {
    std::this_thread::sleep_for(20ms);
    if (*quit_ || pos_ >= body_.size() || out.empty()) return base::fail("stopped");
    out[0] = body_[pos_++];
    return 1;
  }

 private:
  std::string body_;
  std::size_t pos_ = 0;
  std::atomic<bool>* quit_;
};

struct DeskDownload : ::testing::Test {
  net::Runtime rt{2};
  std::unique_ptr<net::HttpServer> server;
  std::shared_ptr<platform::HttpClient> client = platform::makeHttpClient();
  testenv::TempDir tmp;
  fs::path dest = tmp.path() / "cache" / "f.jpg";
  fs::path part = tmp.path() / "cache" / "f.jpg.part";
  std::atomic<bool> quit = false;
  std::mutex gatesMu;
  std::vector<std::shared_ptr<Gate>> gates;

  std::mutex mu;
  std::map<std::string, net::Handler> routes;  // by path
  std::vector<std::string> seen;               // "<path> <Range>" per request
  std::vector<std::string> agents;

  void SetUp() override {
    net::Router r;
    r.prefix("/", [this](const net::ServerRequest& req, net::ServerResponse& resp) {
      net::Handler h;
      {
        std::lock_guard lk(mu);
        seen.push_back(req.path + " " + std::string(req.header("Range").value_or("")));
        agents.push_back(std::string(req.header("User-Agent").value_or("")));
        auto it = routes.find(req.path);
        if (it != routes.end()) h = it->second;
      }
      if (h) return h(req, resp);
      resp.send(404, "text/plain", "no route");
    });
    net::ServerOptions opts;
    opts.loopbackOnly = true;
    auto s = net::HttpServer::start(rt.context(), opts, std::move(r));
    ASSERT_TRUE(s) << s.error().message;
    server = std::move(*s);
    fs::create_directories(dest.parent_path());
  }
  void TearDown() override {
    releaseGates();
    quit = true;
    if (server) server->stop();
  }

  std::string url(const std::string& path = "/f") const {
    return "http://127.0.0.1:" + std::to_string(server->port()) + path;
  }
  void route(const std::string& path, net::Handler h) {
    std::lock_guard lk(mu);
    routes[path] = std::move(h);
  }
  std::vector<std::string> requests() {
    std::lock_guard lk(mu);
    return seen;
  }
  void reset() {
    std::lock_guard lk(mu);
    seen.clear();
    routes.clear();
  }

  // A gate for one stalled reply. Stalled replies hold a server thread, so
  // each case releases its own before the next request.
  std::shared_ptr<Gate> newGate() {
    auto g = std::make_shared<Gate>();
    std::lock_guard lk(gatesMu);
    gates.push_back(g);
    return g;
  }
  void releaseGates() {
    std::lock_guard lk(gatesMu);
    for (auto& g : gates) g->release();
  }

  DownloadEnv env() const {
    DownloadEnv e;
    e.http = client.get();
    return e;
  }
};

// Answers with `body`, honouring "Range: bytes=N-".
net::Handler ranged(std::string body) {
  return [body = std::move(body)](const net::ServerRequest& req, net::ServerResponse& resp) {
    auto range = req.header("Range");
    if (!range) return resp.send(200, "application/octet-stream", body);
    std::uint64_t from = std::stoull(std::string(range->substr(range->find('=') + 1)));
    if (from >= body.size()) {
      resp.setHeader("Content-Range", "bytes */" + std::to_string(body.size()));
      return resp.send(416, "text/plain", "");
    }
    resp.setHeader("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
                                        std::to_string(body.size()));
    resp.send(206, "application/octet-stream", body.substr(from));
  };
}

// Answers with `status` and `body` whatever was asked.
net::Handler fixed(int status, std::string body, std::vector<platform::Header> headers = {}) {
  return [=](const net::ServerRequest&, net::ServerResponse& resp) {
    for (const auto& h : headers) resp.setHeader(h.name, h.value);
    resp.send(status, "application/octet-stream", body);
  };
}

TEST_F(DeskDownload, ResumesVerifiesAndRecovers) {
  const std::string C = noise(200000, 1);
  const std::string other = noise(200000, 2);
  const std::string bigger = C + noise(300000, 4);
  const std::string sha = platform::sha256Hex(C);
  const std::int64_t n = static_cast<std::int64_t>(C.size());
  std::string wrongPart = C;
  wrongPart[0] ^= 1;

  enum class Part { Absent, Exact, Any, PrefixOfServed };
  struct Row {
    const char* name;
    std::optional<std::string> partBefore, destBefore;
    std::map<std::string, net::Handler> routes;
    std::int64_t size;
    std::string sha;
    std::string error;  // empty: success
    bool errorIsPrefix;
    Part part;
    std::string partText;  // Exact: the part; PrefixOfServed: what was served
    std::vector<std::string> requests;
  } rows[] = {
      {"fresh, upper-case digest, replacing an old file",
       {},
       "old",
       {{"/f", ranged(C)}},
       n,
       upper(sha),
       "",
       false,
       Part::Absent,
       "",
       {"/f "}},
      {"resume after a partial part",
       C.substr(0, 70000),
       {},
       {{"/f", ranged(C)}},
       n,
       sha,
       "",
       false,
       Part::Absent,
       "",
       {"/f bytes=70000-"}},
      {"unknown size resumes too",
       C.substr(0, 70000),
       {},
       {{"/f", ranged(C)}},
       0,
       sha,
       "",
       false,
       Part::Absent,
       "",
       {"/f bytes=70000-"}},
      {"server ignores Range",
       std::string(1000, 'x'),
       {},
       {{"/f", fixed(200, C)}},
       n,
       sha,
       "",
       false,
       Part::Absent,
       "",
       {"/f bytes=1000-"}},
      {"416 with the complete part",
       C,
       "old",
       {{"/f", ranged(C)}},
       n,
       sha,
       "",
       false,
       Part::Absent,
       "",
       {"/f bytes=200000-"}},
      {"416 with a wrong part: removed and fetched again",
       wrongPart,
       {},
       {{"/f", ranged(C)}},
       n,
       sha,
       "",
       false,
       Part::Absent,
       "",
       {"/f bytes=200000-", "/f "}},
      {"part longer than the file: restart from zero",
       std::string(200010, 'x'),
       {},
       {{"/f", ranged(C)}},
       n,
       sha,
       "",
       false,
       Part::Absent,
       "",
       {"/f "}},
      {"digest mismatch removes the part",
       {},
       "old",
       {{"/f", ranged(other)}},
       n,
       sha,
       "sha256 校验失败：URL",
       false,
       Part::Absent,
       "",
       {"/f "}},
      {"reply shorter than the size keeps the part",
       {},
       {},
       {{"/f", fixed(200, C.substr(0, 50000))}},
       n,
       sha,
       "下载不完整 50000/200000",
       false,
       Part::Exact,
       C.substr(0, 50000),
       {"/f "}},
      {"short reply of unknown size fails on the digest",
       {},
       {},
       {{"/f", fixed(200, C.substr(0, 50000))}},
       -1,
       sha,
       "sha256 校验失败：URL",
       false,
       Part::Absent,
       "",
       {"/f "}},
      {"reply longer than the size stops at the size",
       {},
       {},
       {{"/f", fixed(200, bigger)}},
       n,
       sha,
       "文件超过声明的大小 200000 字节",
       false,
       Part::PrefixOfServed,
       bigger,
       {"/f "}},
      {"a redirect is followed and the size cap holds across it",
       {},
       {},
       {{"/f", fixed(302, "", {{"Location", "/big"}})}, {"/big", fixed(200, bigger)}},
       n,
       sha,
       "文件超过声明的大小 200000 字节",
       false,
       Part::PrefixOfServed,
       bigger,
       {"/f ", "/big "}},
      {"a redirect to the right file is followed",
       {},
       {},
       {{"/f", fixed(302, "", {{"Location", "/g"}})}, {"/g", fixed(200, C)}},
       n,
       sha,
       "",
       false,
       Part::Absent,
       "",
       {"/f ", "/g "}},
      {"an error status",
       C.substr(0, 1000),
       {},
       {{"/f", fixed(404, R"({"error":"gone"})")}},
       n,
       sha,
       "HTTP 404",
       true,
       Part::Exact,
       C.substr(0, 1000),
       {"/f bytes=1000-"}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    reset();
    fs::remove(part);
    fs::remove(dest);
    if (r.partBefore) spill(part, *r.partBefore);
    if (r.destBefore) spill(dest, *r.destBefore);
    for (auto& [path, h] : r.routes) route(path, h);

    auto got = download(env(), url(), dest, r.sha, r.size);

    if (r.error.empty()) {
      EXPECT_TRUE(got) << got.error().message;
      EXPECT_TRUE(sameBytes(readIfThere(dest), C));
    } else {
      ASSERT_FALSE(got);
      EXPECT_FALSE(got.error().stopped);
      std::string want = r.error;
      if (auto at = want.find("URL"); at != std::string::npos) want.replace(at, 3, url());
      if (r.errorIsPrefix)
        EXPECT_TRUE(got.error().message.starts_with(want)) << got.error().message;
      else
        EXPECT_EQ(got.error().message, want);
      EXPECT_TRUE(sameBytes(readIfThere(dest), r.destBefore));
    }
    auto p = readIfThere(part);
    switch (r.part) {
      case Part::Absent:
        EXPECT_FALSE(p);
        break;
      case Part::Exact:
        EXPECT_TRUE(sameBytes(p, r.partText));
        break;
      case Part::Any:
        break;
      case Part::PrefixOfServed:
        ASSERT_TRUE(p);
        EXPECT_LE(p->size(), static_cast<std::size_t>(r.size));
        EXPECT_TRUE(sameBytes(p, r.partText.substr(0, p->size())));
        break;
    }
    EXPECT_EQ(requests(), r.requests);
    for (const auto& a : agents) EXPECT_EQ(a, "Wallcaster/1.7.14");
  }
}

// Every byte written passes the limiter once, counted from where the part
// ended.
TEST_F(DeskDownload, EveryBlockPassesTheLimiter) {
  const std::string C = noise(300000, 5);
  route("/f", ranged(C));
  base::ManualClock clock;
  std::atomic<int> sleeps = 0;
  Limiter lim(1'000'000'000, clock, [&](std::stop_token, std::chrono::nanoseconds) { ++sleeps; });
  auto e = env();
  e.limiter = &lim;
  spill(part, C.substr(0, 100000));
  ASSERT_TRUE(download(e, url(), dest, platform::sha256Hex(C), static_cast<std::int64_t>(C.size())));
  EXPECT_TRUE(sameBytes(slurp(dest), C));
  EXPECT_EQ(lim.reserve(0), 200000ns);  // one byte = one nanosecond on a clock that never moves
  EXPECT_GT(sleeps, 0);
}

// A transfer that stops making progress is cancelled after the idle limit;
// its part stays and the next call resumes it. A trickle of single bytes is
// no progress.
TEST_F(DeskDownload, StalledTransfersAreCancelledAndResumed) {
  const std::string C = noise(200000, 6);
  const std::string small = noise(300, 7);
  struct Row {
    const char* name;
    std::string body;
    std::function<std::unique_ptr<net::BodySource>()> source;
    std::size_t partBefore;  // bytes the part holds when cancelled (npos: some, not all)
  } rows[] = {
      {"nothing after the head", C, [&] { return std::make_unique<StallSource>(C, 0, newGate()); }, 0},
      {"stalls after 100000 bytes", C, [&] { return std::make_unique<StallSource>(C, 100000, newGate()); }, 100000},
      {"trickles a byte at a time", small, [&] { return std::make_unique<TrickleSource>(small, &quit); },
       std::string::npos},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    reset();
    fs::remove(part);
    fs::remove(dest);
    route("/f",
          [&](const net::ServerRequest&, net::ServerResponse& resp) { resp.setStream(r.source(), r.body.size()); });
    auto e = env();
    e.idle = 1s;
    auto got = download(e, url(), dest, platform::sha256Hex(r.body), static_cast<std::int64_t>(r.body.size()));
    releaseGates();
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().stopped);
    EXPECT_EQ(got.error().message, "下载停滞：1 秒没有进展");
    EXPECT_FALSE(fs::exists(dest));
    std::string held = readIfThere(part).value_or("");
    if (r.partBefore == std::string::npos) {
      EXPECT_LT(held.size(), r.body.size());
    } else {
      EXPECT_EQ(held.size(), r.partBefore);
    }
    EXPECT_TRUE(sameBytes(held, r.body.substr(0, held.size())));

    // The next pass resumes where the part ends.
    route("/f", ranged(r.body));
    ASSERT_TRUE(download(e, url(), dest, platform::sha256Hex(r.body), static_cast<std::int64_t>(r.body.size())));
    EXPECT_TRUE(sameBytes(slurp(dest), r.body));
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1], held.empty() ? "/f " : "/f bytes=" + std::to_string(held.size()) + "-");
  }
}

// Switching the module off aborts with an error; stopping the module ends the
// download quietly. Either way the part stays.
TEST_F(DeskDownload, SwitchOffAndStop) {
  const std::string C = noise(400000, 8);
  route("/f", [&](const net::ServerRequest&, net::ServerResponse& resp) {
    resp.setStream(std::make_unique<StallSource>(C, 200000, newGate()), C.size());  // never completes
  });
  struct Row {
    const char* name;
    bool stop;   // else switch off
    int atCall;  // enabled() is asked before the request (call 1) and after each block
    bool stopped;
    std::string error;
    std::size_t requests;
  } rows[] = {
      {"switched off before", false, 1, false, "云桌面已关闭", 0},
      {"stopping before", true, 1, true, "", 0},
      {"switched off mid-transfer", false, 3, false, "云桌面已关闭", 1},
      {"stopping mid-transfer", true, 3, true, "", 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    {
      std::lock_guard lk(mu);
      seen.clear();
    }
    fs::remove(part);
    std::stop_source module;
    int calls = 0;
    auto e = env();
    e.stop = module.get_token();
    e.enabled = [&] {
      if (++calls < r.atCall) return true;
      if (r.stop) module.request_stop();
      return r.stop;  // stopping leaves the module switched on
    };
    if (r.atCall == 1 && r.stop) module.request_stop();
    auto got = download(e, url(), dest, platform::sha256Hex(C), static_cast<std::int64_t>(C.size()));
    releaseGates();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().stopped, r.stopped);
    if (!r.stopped) {
      EXPECT_EQ(got.error().message, r.error);
    }
    EXPECT_EQ(requests().size(), r.requests);
    EXPECT_FALSE(fs::exists(dest));
    if (r.requests) {
      std::string held = readIfThere(part).value_or("");
      EXPECT_GT(held.size(), 0u);
      EXPECT_LE(held.size(), 200000u);
      EXPECT_TRUE(sameBytes(held, C.substr(0, held.size())));
    }
  }
}

}  // namespace
}  // namespace desk
