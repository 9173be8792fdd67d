#include <fstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/timefmt.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/sys.h"
#include "support.h"
#include "test_env.h"
#include "update/state.h"

namespace update {
namespace {

namespace fs = std::filesystem;
using updatetest::slurp;
using namespace std::chrono_literals;

void resetZone() {
#ifdef _WIN32
  _tzset();
#else
  tzset();
#endif
}

// A fixed local zone for the test's life; the process's own afterwards.
struct FixedZone {
  std::optional<std::string> old = testenv::getEnv("TZ");
  FixedZone() {
    testenv::setEnv("TZ", "CST-8");
    resetZone();
  }
  ~FixedZone() {
    testenv::setEnv("TZ", old);
    resetZone();
  }
};

TEST(UpdateTimeText, Rfc3339WithLocalOffsetAndTrimmedFraction) {
  using namespace std::chrono;
  FixedZone zone;
  const base::WallTime t = sys_days(year(2026) / 12 / 16) + 1h + 2min + 3s;
  EXPECT_EQ(base::rfc3339Local(t), "2026-12-16T09:02:03+08:00");
  EXPECT_EQ(base::rfc3339Local(t + 120ms), "2026-12-16T09:02:03.12+08:00");
  EXPECT_EQ(base::rfc3339Local(t + 123456789ns), "2026-12-16T09:02:03.123456789+08:00");

  for (const char* text : {"2026-12-16T09:02:03+08:00", "2026-12-16T01:02:03Z", "2026-12-15T21:02:03-04:00"})
    EXPECT_EQ(base::parseRfc3339(text), t) << text;
  EXPECT_EQ(base::parseRfc3339("2026-12-16T09:02:03.5+08:00"), t + 500ms);
  for (const char* bad : {"", "2026-12-16", "2026-12-16T09:02:03", "2026-13-16T09:02:03Z", "2026-12-16T09:02:03+8",
                          "2026-12-16T09:02:03Zjunk", "2026-02-30T00:00:00Z"})
    EXPECT_FALSE(base::parseRfc3339(bad)) << bad;
}

TEST(UpdateBlock, RecordKeepsItsFieldOrderAndRoundTrips) {
  BlockRecord r{.key = "counter:ab", .until = base::WallTime(std::chrono::seconds(1'800'000'000)), .error = "升到 x"};
  std::string text = encodeBlock(r);
  EXPECT_LT(text.find("\"key\""), text.find("\"until\""));
  EXPECT_LT(text.find("\"until\""), text.find("\"error\""));
  auto back = decodeBlock(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->key, r.key);
  EXPECT_EQ(back->until, r.until);
  EXPECT_EQ(back->error, r.error);
  EXPECT_FALSE(decodeBlock("{\"until\":\"yesterday\"}"));
  EXPECT_FALSE(decodeBlock("[]"));
}

TEST(UpdateBlock, PerKeyAndAllVersionBlocks) {
  testenv::TempDir dir;
  base::ManualClock clock;
  BlockStore store(dir / kStateFile, clock);
  EXPECT_FALSE(store.blockedFor("counter:aa"));
  EXPECT_FALSE(fs::exists(dir / kStateFile)) << "no block, no file";

  store.block(" counter:aa ", "升到 1.7.15 失败：x", 1h);
  ASSERT_TRUE(fs::exists(dir / kStateFile));
  EXPECT_TRUE(store.blockedFor("counter:aa"));
  EXPECT_TRUE(store.blockedFor("COUNTER:AA")) << "letter case is ignored";
  EXPECT_FALSE(store.blockedFor("counter:bb")) << "a block for one version does not hold back another";
  EXPECT_TRUE(store.blockedFor("")) << "an empty key is held back by any block";

  store.block("", "升到 1.7.15 失败：y", 24h);
  EXPECT_TRUE(store.blockedFor("counter:bb")) << "an empty key blocks every version";
  auto saved = decodeBlock(slurp(dir / kStateFile));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->key, "");
  EXPECT_EQ(saved->error, "升到 1.7.15 失败：y");

  store.block("", "", 0s);
  EXPECT_FALSE(store.blockedFor("counter:bb"));
  EXPECT_FALSE(fs::exists(dir / kStateFile)) << "clearing deletes the file";
}

TEST(UpdateBlock, AnEndedBlockIsClearedAndItsFileDeletedAtTheFirstCheck) {
  testenv::TempDir dir;
  base::ManualClock clock;
  {
    BlockStore before(dir / kStateFile, clock);
    before.block("counter:aa", "e", 20h);
  }
  clock.advance(21h);  // the agent was not running meanwhile
  BlockStore after(dir / kStateFile, clock);
  ASSERT_TRUE(fs::exists(dir / kStateFile));
  EXPECT_FALSE(after.blockedFor("counter:aa"));
  EXPECT_FALSE(fs::exists(dir / kStateFile));
}

TEST(UpdateBlock, LoadedOnceAndAMalformedFileCountsAsNoBlock) {
  testenv::TempDir dir;
  base::ManualClock clock;
  ASSERT_TRUE(platform::writeFileAtomic(dir / kStateFile, "{not json"));
  BlockStore store(dir / kStateFile, clock);
  EXPECT_FALSE(store.blockedFor("counter:aa"));

  // Loaded at first use only: a file written behind its back is not read.
  BlockRecord r{.key = "", .until = clock.wallNow() + 5h, .error = "x"};
  ASSERT_TRUE(platform::writeFileAtomic(dir / kStateFile, encodeBlock(r)));
  EXPECT_FALSE(store.blockedFor("counter:aa"));
  BlockStore fresh(dir / kStateFile, clock);
  EXPECT_TRUE(fresh.blockedFor("counter:aa"));
}

TEST(UpdateCache, KeepsOnePackageAndDropsADamagedOne) {
  testenv::TempDir dir;
  const std::string a = "package A", b = "package B";
  const std::string shaA = platform::sha256Hex(a), shaB = platform::sha256Hex(b);
  EXPECT_FALSE(cachedPackageIn(dir.path(), shaA, 0));

  savePackageIn(dir.path(), shaA, a);
  EXPECT_EQ(pkgCachePath(dir.path(), shaA).filename(), "pkg-" + shaA + ".exe");
  EXPECT_EQ(cachedPackageIn(dir.path(), shaA, static_cast<std::int64_t>(a.size())), a);

  ASSERT_TRUE(platform::writeFileAtomic(dir / "pkg-stray.exe.part", "half"));
  ASSERT_TRUE(platform::writeFileAtomic(dir / kStateFile, "{}"));
  savePackageIn(dir.path(), shaB, b);
  EXPECT_FALSE(fs::exists(pkgCachePath(dir.path(), shaA))) << "only the newest package stays";
  EXPECT_FALSE(fs::exists(dir / "pkg-stray.exe.part"));
  EXPECT_TRUE(fs::exists(dir / kStateFile)) << "only pkg- entries are swept";

  // A size that differs from the manifest's, then a file truncated on disk.
  EXPECT_FALSE(cachedPackageIn(dir.path(), shaB, static_cast<std::int64_t>(b.size()) + 1));
  EXPECT_FALSE(fs::exists(pkgCachePath(dir.path(), shaB)));
  savePackageIn(dir.path(), shaB, b);
  fs::resize_file(pkgCachePath(dir.path(), shaB), 3);
  EXPECT_FALSE(cachedPackageIn(dir.path(), shaB, 0));
  EXPECT_FALSE(fs::exists(pkgCachePath(dir.path(), shaB)));
}

// A digest that is no digest never names a file, so the damaged-package
// clean-up cannot reach beyond the cache folder.
TEST(UpdateCache, ADigestThatIsNoDigestNamesNoFile) {
  testenv::TempDir dir;
  const fs::path cache = dir / "cache";
  fs::create_directories(cache / "pkg-x");
  ASSERT_TRUE(platform::writeFileAtomic(dir / "victim.exe", "someone's file"));
  for (const char* bad : {"x/../../victim", "x\\..\\..\\victim", "", "ab"}) {
    EXPECT_FALSE(cachedPackageIn(cache, bad, 0)) << bad;
    savePackageIn(cache, bad, "bytes");
  }
  EXPECT_EQ(slurp(dir / "victim.exe"), "someone's file");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(cache)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"pkg-x"});
}

TEST(UpdateCache, ObtainTakesTheCacheFirstAndRefetchesADamagedOneByPatch) {
  testenv::TempDir dir;
  std::string old, neu;
  while (neu.size() < 4000) old += "running program ", neu += "new program ";
  const std::string sha = platform::sha256Hex(neu);
  const std::string url = "http://c/d/p.exe";
  const std::string patchAt = url + "/patch?from=" + platform::sha256Hex(old) + "&to=" + sha;
  updatetest::RouteClient http;
  http.on(patchAt, 200, updatetest::simplePatch(old, neu));

  auto first = obtainPackage(http, dir.path(), url, sha, static_cast<std::int64_t>(neu.size()), old);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, neu);
  EXPECT_EQ(http.urls(), std::vector<std::string>{patchAt});
  EXPECT_EQ(slurp(pkgCachePath(dir.path(), sha)), neu);

  auto again = obtainPackage(http, dir.path(), url, sha, static_cast<std::int64_t>(neu.size()), old);
  ASSERT_TRUE(again);
  EXPECT_EQ(http.sent().size(), 1u) << "the cached package needs no request";

  fs::resize_file(pkgCachePath(dir.path(), sha), 4);
  auto third = obtainPackage(http, dir.path(), url, sha, static_cast<std::int64_t>(neu.size()), old);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, neu);
  EXPECT_EQ(http.urls().back(), patchAt) << "a truncated cached package is fetched again, patch first";

  http.on(patchAt, 404);
  http.on(url, 500);
  fs::remove(pkgCachePath(dir.path(), sha));
  auto failed = obtainPackage(http, dir.path(), url, sha, 0, old);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "下载响应 500");
  EXPECT_FALSE(fs::exists(pkgCachePath(dir.path(), sha)));
}

TEST(UpdatePreflight, AStaleNewFileIsFineAndRemoved) {
  testenv::TempDir dir;
  ASSERT_TRUE(platform::writeFileAtomic(dir / "prog.new", "stale"));
  EXPECT_TRUE(preflightWritableAt(dir / "prog"));
  EXPECT_FALSE(fs::exists(dir / "prog.new"));
  EXPECT_TRUE(preflightWritableAt(dir / "prog"));
  EXPECT_FALSE(fs::exists(dir / "prog.new"));

  auto bad = preflightWritableAt(dir / "no-such-folder" / "prog");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("程序所在位置没有写权限：")) << bad.error().message;
  EXPECT_GT(bad.error().message.size(), std::string("程序所在位置没有写权限：").size()) << "the system's reason";
}

TEST(UpdateCache, FolderUnderTheUserCacheFolder) {
  testenv::TempDir dir;
#ifdef _WIN32
  // The local application-data folder, as the system names it.
  const fs::path root = platform::knownDir(platform::Known::UserCache);
#else
  testenv::ScopedEnv cache("XDG_CACHE_HOME", base::u8str(dir.path()));
  const fs::path root = dir.path();
#endif
  EXPECT_EQ(pkgCacheDir(), root / "kelvo" / "update");
  EXPECT_TRUE(fs::is_directory(root / "kelvo" / "update"));
  EXPECT_EQ(updateStatePath(), root / "kelvo" / "update" / "counter-update-state.json");
  EXPECT_EQ(blockKey("counter", " AB "), "counter:ab");
}

}  // namespace
}  // namespace update
